#pragma once

#include "BoardSettings.h"
#include "RelayCommand.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <chrono>
#include <optional>
#include <utility>

namespace quenvor::service {

// Today's board's count; every other board has its own, up to MaxRelays.
using quenvor::MaxRelays;
using quenvor::RelayCount;

/// Who asked for a change.
enum class Source { Http, Cli, Mqtt, Web, Timer, Policy, Lease, Pdu, Board };

/// Who asked, as the history records it: the source, and within it who (a token's name, a
/// client's address, or what ended a timer or applied a policy).
struct Origin {
    Origin(Source source = Source::Http, QString who = {}, QString client = {})
        : source(source), who(std::move(who)), client(std::move(client))
    {
    }
    Source source;
    QString who;    ///< a token's name, "pulse", "max-on", "cycle", "on-connect", ...; may be empty
    QString client; ///< the client's address, for a network request
};

/// Where a board's serial link is.
enum class LinkState {
    Open, ///< commands reach the board
    Lost, ///< the device went away; it is reopened when it returns
    /// It could not be opened: absent since the start, or there but unusable (permission,
    /// busy, not a terminal). It is watched and tried again all the same.
    Failed,
};

/// "http", "cli", "mqtt", "web", "timer", "policy", "lease", "pdu".
[[nodiscard]] QString sourceName(Source source);
/// The source named so, if any.
[[nodiscard]] std::optional<Source> sourceFromName(const QString& name);
/// "open", "lost", "failed".
[[nodiscard]] QString linkStateName(LinkState state);

/// One change of a relay's state, as the history keeps it.
struct HistoryEntry {
    quint64 id = 0; ///< rises with each entry; 0 in entries written before ids were kept
    QDateTime time; ///< UTC
    QString board;
    int relay = 0;
    std::optional<bool> from; ///< empty: it was unknown
    bool to = false;
    Source source = Source::Http;
    QString who;
    QString client;

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

/// One relay as the service knows it.
struct RelayView {
    int relay = 0;                       ///< 1 to the board's count
    QString label;                       ///< from the configuration; may be empty
    bool on = false;                     ///< meaningful only when known
    bool known = false;                  ///< false until commanded (or after a "leave" connect)
    QDateTime since;                     ///< of the last change; invalid when none is known
    std::optional<Source> source;        ///< of the last change; empty when none is known
    std::optional<QDateTime> pulseUntil; ///< a running pulse's end (UTC)
    std::optional<QDateTime> failsafeAt; ///< when max-on will switch it off (UTC)
    std::optional<QDateTime> cycleUntil; ///< a running power cycle's "on" (UTC)
    std::optional<QDateTime> leaseUntil; ///< when its lease ends unless renewed (UTC)
    bool inverted = false;               ///< from the configuration: the line's states swapped
    /// Read from the board, or confirmed by its answer to the command; false: assumed (commanded
    /// to a board that cannot answer, or not read since).
    bool confirmed = false;
    /// The last change as the history records it (board and id left out); after a restart, what
    /// the history still holds of it.
    std::optional<HistoryEntry> change;
};

/// How an adapter (the broker's) serves a board; an empty state when there is none.
struct AdapterStatus {
    QString state;  ///< "connected", "connecting", "unreachable", "refused" or "not served"
    QString reason; ///< why it is not connected; empty while it is

    friend bool operator==(const AdapterStatus&, const AdapterStatus&) = default;
};

/// One board as the service knows it.
struct BoardView {
    QString name;
    QString port;
    LinkState link = LinkState::Lost;
    QString reason;                               ///< why the link is not open; empty while open
    std::chrono::milliseconds pulseDefault{500};  ///< a pulse's length when none is given
    std::chrono::milliseconds cycleDefault{2000}; ///< a power cycle's off time when none is given
    AdapterStatus adapter;
    QList<Interlock> interlocks; ///< relays never on together
    /// False where an interlock forbids it: its relays can never all be on.
    bool allOnAllowed = true;
    QList<RelayView> relays; ///< the board's own: 1 to its count
};

/// What became of a request.
struct Outcome {
    enum Code {
        Ok,
        BadRequest, ///< relay out of range, empty or contradictory pattern, bad duration
        UnknownBoard,
        LinkDown,    ///< nothing was sent nor queued
        Refused,     ///< an interlock forbids it
        StoreFailed, ///< the change was sent but could not be saved (reported after the fact)
    };
    Code code = Ok;
    QString message;
    /// For an Ok change: the sequence StateEngine::saved() reaches once it is on the disk.
    quint64 sequence = 0;

    [[nodiscard]] bool ok() const { return code == Ok; }
};

} // namespace quenvor::service
