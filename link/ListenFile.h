#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quenvor {

/// What a running quenvord publishes about itself, so that the panel can point at it.
struct ListenInfo {
    qint64 pid = 0;
    QStringList urls;
    struct Board {
        QString name;
        QString port;
    };
    std::vector<Board> boards;

    /// The board served on `device`, compared by what both paths point at.
    [[nodiscard]] const Board* boardOn(const QString& device) const;
};

/// The runtime directory quenvord publishes in: $RUNTIME_DIRECTORY under systemd, else
/// $XDG_RUNTIME_DIR/quenvord; empty when there is neither.
[[nodiscard]] QString ListenFileDirectory();

/// Every directory a panel looks in: this user's, then the system service's.
[[nodiscard]] QStringList ListenFileDirectories();

/// Writes listen.json whole (written aside, then renamed), readable by every user. The reason
/// it could not, else empty.
[[nodiscard]] QString WriteListenFile(const QString& directory, const ListenInfo& info);

/// Removes listen.json if it is still this process's.
void RemoveListenFile(const QString& directory);

/// Reads one listen.json; nothing when it is absent, too large or not ours.
[[nodiscard]] std::optional<ListenInfo> ReadListenFile(const QString& directory);

} // namespace quenvor
