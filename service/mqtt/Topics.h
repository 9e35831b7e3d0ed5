#pragma once

#include "RelayCommand.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace quenvor::service {

/// What a message on one of a board's command topics asks for.
struct MqttCommand {
    enum class Kind {
        Set,       ///< relay on or off
        Toggle,    ///< relay to the other state
        Republish, ///< an empty set: publish the relay's state again
        Pulse,     ///< on, then off after `length` (0: the board's default)
        SetAll,    ///< every relay on or off
        Cycle,     ///< off, then on after `length` (0: the board's default)
    };
    Kind kind = Kind::Set;
    QString board;
    int relay = 0; ///< 1 to the board's count; 0 for SetAll
    bool on = false;
    std::chrono::milliseconds length{0};
};

/// A command, or why the message cannot be used; neither when the topic is not a command topic
/// under `base` (the caller does not own it).
struct CommandParse {
    std::optional<MqttCommand> command;
    QString error;
};

/// Reads "{base}/{board}/relay/{n}/set", ".../relay/{n}/pulse", ".../relay/{n}/cycle" and
/// "{base}/{board}/all/set". `relays` is the board's count: a relay beyond it is refused.
[[nodiscard]] CommandParse ParseCommand(const QByteArray& base, const QByteArray& topic,
                                        const QByteArray& payload, int relays = RelayCount);

/// The topics one board is published and commanded on.
class BoardTopics {
public:
    BoardTopics(const QString& base, const QString& board);

    [[nodiscard]] QByteArray status() const { return prefix_ + "status"; }
    [[nodiscard]] QByteArray link() const { return prefix_ + "link"; }
    /// The retained id of the service that serves the board, so that no other takes it.
    [[nodiscard]] QByteArray owner() const { return prefix_ + "owner"; }
    [[nodiscard]] QByteArray relayState(int relay) const;
    [[nodiscard]] QByteArray relaySet(int relay) const;
    [[nodiscard]] QByteArray relayPulse(int relay) const;
    [[nodiscard]] QByteArray relayCycle(int relay) const;
    [[nodiscard]] QByteArray allSet() const { return prefix_ + "all/set"; }
    /// Subscriptions that cover every command topic of the board.
    [[nodiscard]] QList<QByteArray> commandFilters() const;

private:
    QByteArray prefix_;
};

/// Whether the name can be one level of a topic: not empty, no '/', '+', '#' or NUL.
[[nodiscard]] bool IsTopicLevel(const QString& name);

/// The boards a service publishes, one name a line, as kept in its retained index topic; so that
/// after a restart it can clear what it published for a board that is no longer configured.
[[nodiscard]] QByteArray BoardIndex(const QStringList& boards);
/// The names in an index; lines that cannot be a board's topic level are left out.
[[nodiscard]] QStringList ParseBoardIndex(const QByteArray& index);

/// The longest pulse, and the longest power cycle, a message may ask for.
inline constexpr std::chrono::milliseconds MaxMqttPulse{std::chrono::hours(24)};
inline constexpr std::chrono::milliseconds MaxMqttCycle{std::chrono::hours(24)};

} // namespace quenvor::service
