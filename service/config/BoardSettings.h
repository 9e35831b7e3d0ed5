#pragma once

#include "RelayCommand.h"

#include <QList>
#include <QString>

#include <array>
#include <chrono>
#include <optional>

namespace quenvor::service {

enum class OnConnect { Restore, Off, Leave };

/// Relays that are never on together.
struct Interlock {
    QString name;
    QList<int> relays;
};

struct BoardSettings {
    QString name;
    QString port;
    OnConnect onConnect = OnConnect::Restore;
    std::array<QString, LastRelay> labels{};
    std::array<std::optional<std::chrono::milliseconds>, LastRelay> maxOn{};
    QList<Interlock> interlocks;
    std::chrono::milliseconds pulseDefault{500};

    /// The interlock holding `relay`, if any.
    [[nodiscard]] const Interlock* interlockOf(int relay) const;
};

/// What the state engine takes from the configuration: its boards and where their state lives.
struct EngineSettings {
    QString stateFile;
    QList<BoardSettings> boards;

    [[nodiscard]] const BoardSettings* board(const QString& name) const;
};

/// "30m", "1h", "500ms", "2s", "1500" (milliseconds).
[[nodiscard]] std::optional<std::chrono::milliseconds> parseDuration(const QString& text);

} // namespace quenvor::service
