#pragma once

#include "BoardSettings.h"
#include "Clock.h"
#include "Line.h"
#include "LineQueue.h"
#include "Planner.h"
#include "Relay.h"
#include "StateStore.h"
#include "Types.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace quenvor::service {

/// One relay's new state, and how the request reaches it.
struct RelayChange {
    RelayChange(int relay, bool on) : relay(relay), on(on) {}

    int relay = 0;
    bool on = false;
    std::optional<std::chrono::milliseconds> pulse;
    std::optional<std::chrono::milliseconds> cycle; ///< off now, on after this
    std::optional<std::chrono::milliseconds> lease;
};

/// One configured board: its relays (state, origin, every deadline and hold-back), its line and
/// the queue that paces it, its connect policy, its timers and its reconnects. What belongs to
/// every board (the history, the saver, the one wake-up) is its owner's.
class Board final : public QObject {
    Q_OBJECT
public:
    /// What a board asks of the engine that holds it.
    class Owner {
    public:
        /// Adds a change to the history, unless the state did not change.
        virtual void record(const QString& board, int relay, std::optional<bool> from, bool to,
                            const Origin& origin, const QDateTime& when) = 0;
        /// Hands the state to the saver; returns the sequence that will say it is saved.
        virtual quint64 requestSave() = 0;
        /// Asks for a wake-up at the earliest deadline of any board.
        virtual void wake() = 0;
        /// The line to the board's port; boards on one bus share the device.
        [[nodiscard]] virtual std::unique_ptr<Line> makeLine(const BoardSettings& settings) = 0;

    protected:
        ~Owner() = default;
    };

    Board(const BoardSettings& settings, Clock& clock, Owner& owner);
    ~Board() override;

    [[nodiscard]] const BoardSettings& settings() const { return settings_; }
    [[nodiscard]] const QString& name() const { return settings_.name; }
    /// How many relays the board has: 1 to relayCount() are its own.
    [[nodiscard]] int relayCount() const { return settings_.relayCount(); }
    [[nodiscard]] LinkState link() const { return link_; }
    [[nodiscard]] const QString& reason() const { return reason_; }
    /// `index` 0 to relayCount() - 1.
    [[nodiscard]] const Relay& relay(int index) const { return relays_[index]; }
    [[nodiscard]] BoardView view() const;
    /// What is saved, its deadlines on the clock of `boot` (none: not kept).
    [[nodiscard]] SavedRelays saved(const QByteArray& boot) const;

    /// Takes the relays as a restart finds them: a pulse or lease cut short ends off, and what is
    /// left of a cycle or a max-on is counted from what was saved.
    void restore(const SavedRelays& saved, std::chrono::milliseconds longestCycle);
    /// Takes back who made each restored relay's last change from the history, oldest first.
    void recall(const std::deque<HistoryEntry>& oldestFirst);
    /// Takes new settings for the same board; true when its port moved (and its line was closed).
    bool reconfigure(const BoardSettings& settings);
    /// An adapter's word on the board; false when it said so already.
    bool setAdapterStatus(const AdapterStatus& status);

    /// Sets what `changes` ask, queues the commands and returns the save's sequence. `resend`
    /// sends every named relay's command even where it is known to be there already: a single
    /// relay's command always goes, as it also repairs a board that lost power.
    quint64 apply(const std::vector<RelayChange>& changes, bool resend, const Origin& origin);
    /// Relays of an interlock found on together are all switched off.
    void settleInterlocks();

    /// Opens the line (or watches for it) and applies the connect policy.
    void open();
    /// Closes the line, for a stop or a removal.
    void close();
    /// Lets the queue write what is due.
    void serviceQueue();
    /// Ends what is due, releases held "on"s, and retries an absent line.
    void runTimers();
    /// The earliest instant this board needs a wake-up at.
    [[nodiscard]] std::optional<Clock::Instant> nextWake() const;

signals:
    void relayChanged(const QString& board, const quenvor::service::RelayView& relay);
    void linkChanged(const QString& board, quenvor::service::LinkState link, const QString& reason);
    void commandQueued(const QString& board, const QByteArray& bytes);
    void commandSent(const QString& board, const QByteArray& bytes);

private:
    [[nodiscard]] RelayStates known() const;
    [[nodiscard]] QList<int> partners(int relay) const;
    [[nodiscard]] std::chrono::milliseconds gapOf(int relay) const;
    [[nodiscard]] QList<QList<int>> interlocks() const;
    void armFailsafe(int index, Clock::Instant now, const QDateTime& wallNow);
    void emitRelay(int index);
    void send(QList<LineCommand> commands);
    /// Sends the "on" commands held back for an interlock's gap once it has passed.
    void releaseHeld(Clock::Instant now);
    void written(const LineCommand& command);
    void lose(QString reason);
    /// `read`: the relays' states as just read from the board; only what differs is sent.
    void applyPolicy(const std::optional<RelayStates>& read = std::nullopt);
    /// Asks a board that can be read for its state before the link counts as open.
    void writeReadRequest();
    /// After the board's id (if one is asked): reads its state, or opens the link.
    void startReading();
    /// Takes the board's id; false when it is not the one configured (the line is closed).
    bool identified(const BoardId& id);
    void received(const QByteArray& bytes);
    void readingDone();
    void checkReading(Clock::Instant now);
    void setLink(LinkState link, const QString& reason);
    void makeFrames();

    BoardSettings settings_;
    Clock& clock_;
    Owner& owner_;
    std::unique_ptr<BoardFrames> frames_; ///< none for today's board
    std::unique_ptr<Line> line_;
    std::unique_ptr<LineQueue> queue_;
    LinkState link_ = LinkState::Lost;
    QString reason_;
    std::array<Relay, MaxRelays> relays_{}; ///< 1 to relayCount() are the board's
    std::optional<Clock::Instant> retryAt_;
    AdapterStatus adapter_;
    /// A read at connect under way: the request it waits on, its try, and what came.
    struct Reading {
        int step = 0;
        int attempt = 0;
        QByteArray answer;
        Clock::Instant deadline{0};
        std::uint32_t on = 0;
        bool poll = false; ///< a poll of an open link, not a connect
        bool id = false;   ///< asks for the board's id, before its state
    };
    std::optional<Clock::Instant> nextPoll_;
    /// A command the board must confirm before the next leaves.
    struct Confirming {
        LineCommand sent;
        QByteArray command;
        QByteArray answer;
        int attempt = 0;
        Clock::Instant deadline{0};
    };
    std::optional<Confirming> confirming_;
    void checkConfirming(Clock::Instant now);
    /// The relays `command` set, as the board's answer has now confirmed them.
    void confirmed(const LineCommand& command);
    void turnTaken();
    void poll(Clock::Instant now);
    std::optional<Reading> reading_;
};

} // namespace quenvor::service
