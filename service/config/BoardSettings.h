#pragma once

#include "BoardType.h"
#include "RelayCommand.h"

#include <QList>
#include <QString>

#include <array>
#include <chrono>
#include <optional>

namespace quenvor::service {

/// What a board's relays are set to when its line opens (at start and after a reconnect). `On`
/// is only taken per relay.
enum class OnConnect { Restore, Off, Leave, On };

/// Relays that are never on together.
struct Interlock {
    QString name;
    QList<int> relays;
    /// How long an "on" waits after its partners' "off" has left the line (a motor's dead time).
    std::chrono::milliseconds gap{0};
};

struct BoardSettings {
    QString name;
    QString port;
    QString type;    ///< a board type's name; empty: today's board
    int relays = 0;  ///< 0: the type's own count
    int address = 0; ///< on a bus: 1 to 247
    QString id;      ///< the id the board must report; empty: any
    std::optional<std::uint32_t> baud;
    std::optional<char> parity;
    /// How often a board that can be read is read; none: never after the connect.
    std::optional<std::chrono::milliseconds> poll = std::chrono::seconds(5);
    OnConnect onConnect = OnConnect::Restore;
    /// Per relay, overriding onConnect.
    std::array<std::optional<OnConnect>, MaxRelays> relayOnConnect{};
    /// Normally-closed wiring: the relay's "on" powers the load when the coil is off.
    std::array<bool, MaxRelays> invert{};
    /// Switched off when the broker has been out of reach for [mqtt] broker-lost-after.
    std::array<bool, MaxRelays> offWhenBrokerLost{};
    std::array<QString, MaxRelays> labels{};
    std::array<std::optional<std::chrono::milliseconds>, MaxRelays> maxOn{};
    QList<Interlock> interlocks;
    std::chrono::milliseconds pulseDefault{500};
    std::chrono::milliseconds cycleDefault{2000}; ///< a power cycle's off time when none is given

    /// The board's type (today's board when none is named or the name is unknown).
    [[nodiscard]] const BoardType& boardType() const;
    /// How many relays the board has.
    [[nodiscard]] int relayCount() const;
    /// The line's framing: the type's, with baud and parity as set.
    [[nodiscard]] BoardLine framing() const;
    /// The interlock holding `relay`, if any.
    [[nodiscard]] const Interlock* interlockOf(int relay) const;
    /// The policy for `relay` (1 to the board's count) at a connect.
    [[nodiscard]] OnConnect onConnectOf(int relay) const;
};

/// What the state engine takes from the configuration: its boards and where their state lives.
struct EngineSettings {
    QString stateFile;
    /// How many changes the history journal keeps (all boards together); 0 keeps none.
    int history = 10000;
    QList<BoardSettings> boards;

    [[nodiscard]] const BoardSettings* board(const QString& name) const;
};

/// "30m", "1h", "500ms", "2s", "1500" (milliseconds).
[[nodiscard]] std::optional<std::chrono::milliseconds> parseDuration(const QString& text);

} // namespace quenvor::service
