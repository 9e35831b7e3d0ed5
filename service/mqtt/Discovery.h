#pragma once

#include "RelayCommand.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>

namespace quenvor::service {

struct DiscoverySettings {
    QString prefix;  ///< Home Assistant's discovery prefix, such as "homeassistant"
    QString base;    ///< the base of our own topics, such as "quenvor"
    QString version; ///< the software version shown on the device
};

/// What discovery needs of a board.
struct DiscoveryBoard {
    QString name;
    std::array<QString, MaxRelays> labels{}; ///< empty: "Relay N"
    bool allOn = true;                       ///< false where an interlock forbids ALL ON
    int relays = RelayCount;                 ///< 1 to MaxRelays
};

/// A retained message; an empty payload clears the topic.
struct RetainedMessage {
    QByteArray topic;
    QByteArray payload;
};

/// Every config message of a board: a switch, a pulse button and a power cycle button per relay,
/// and the ALL ON and ALL OFF buttons. Where ALL ON is not allowed its message is empty, so that
/// a button published before is removed.
[[nodiscard]] QList<RetainedMessage> DiscoveryConfigs(const DiscoverySettings& settings,
                                                      const DiscoveryBoard& board);

/// The topics DiscoveryConfigs() publishes for the board with `relays` relays, to clear them
/// when it is gone.
[[nodiscard]] QList<QByteArray> DiscoveryTopics(const DiscoverySettings& settings,
                                                const QString& board, int relays);

/// The board's name as Home Assistant accepts it in an object id: [A-Za-z0-9_-].
[[nodiscard]] QString ObjectIdPart(const QString& board);

} // namespace quenvor::service
