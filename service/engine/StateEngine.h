#pragma once

#include "Board.h"
#include "BoardSettings.h"
#include "Clock.h"
#include "Line.h"
#include "StateStore.h"
#include "Types.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace quenvor::service {

class SharedLine;
class StateSaver;

/// The single source of truth for every board: what was commanded, by whom and when, what is on
/// its way to the line, and the timers that end pulses and enforce max-on. It knows nothing of
/// HTTP or MQTT; adapters call it and listen to its signals. Every Ok outcome is queued for the
/// line before it is returned, and saved (synced) soon after on the saver's thread: an adapter
/// that answers holds its answer until saved() reaches the outcome's sequence.
class StateEngine : public QObject, private Board::Owner {
    Q_OBJECT
public:
    StateEngine(Clock& clock, LineFactory lines, QObject* parent = nullptr);
    ~StateEngine() override;

    struct StartReport {
        QString stateProblem;  ///< the state file could not be used (it was kept aside)
        int boardsMissing = 0; ///< boards whose device was not there
    };

    /// Loads the saved state, opens every board and applies its on-connect policy.
    StartReport start(const EngineSettings& config);
    /// Takes a new configuration: labels, policies, tokens and interlocks at once; a board whose
    /// port did not change keeps its line open; a new or moved board is opened and its policy
    /// applied; a removed one is closed.
    void reconfigure(const EngineSettings& config);
    /// Writes the state the saver has not written yet (blocking), then closes every line.
    void stop();

    [[nodiscard]] const EngineSettings& config() const { return config_; }
    [[nodiscard]] QList<BoardView> boards() const;
    [[nodiscard]] std::optional<BoardView> board(const QString& name) const;

    /// With a lease, the relay stays on only while the same request comes again before the
    /// lease ends; any command without one clears it.
    Outcome setRelay(const QString& board, int relay, bool on, const Origin& origin,
                     std::optional<std::chrono::milliseconds> lease = std::nullopt);
    Outcome toggleRelay(const QString& board, int relay, const Origin& origin);
    /// On now, off after `length`; 0 takes the board's pulse-default.
    Outcome pulse(const QString& board, int relay, std::chrono::milliseconds length,
                  const Origin& origin);
    /// Off now (whatever the state), on after `length`; 0 takes the board's cycle-default. The
    /// wait is the service's: a client that goes away, or a restart, does not leave it off.
    Outcome cycle(const QString& board, int relay, std::chrono::milliseconds length,
                  const Origin& origin);
    /// All or nothing: the whole request is checked before anything is sent.
    Outcome setPattern(const QString& board, const QList<int>& on, const QList<int>& off,
                       const Origin& origin);
    Outcome setAll(const QString& board, bool on, const Origin& origin);
    /// A fail-safe's "off" for these relays: recorded even while the link is down, so that a
    /// reconnect never puts them back on. Unknown boards and relays are ignored.
    void failSafeOff(const QString& board, const QList<int>& relays, const Origin& origin);

    /// The board's recorded changes, newest first; `relay` narrows them to one relay.
    [[nodiscard]] QList<HistoryEntry> history(const QString& board, std::optional<int> relay,
                                              int limit) const;

    /// An adapter's word on how it serves a board, shown with the board.
    void setAdapterStatus(const QString& board, const AdapterStatus& status);

    /// The longest pulse, cycle and lease taken.
    static constexpr std::chrono::milliseconds MaxPulse{std::chrono::hours(24)};
    static constexpr std::chrono::milliseconds MaxCycle = MaxPulse;
    static constexpr std::chrono::milliseconds MaxLease = MaxPulse;

signals:
    void relayChanged(const QString& board, const quenvor::service::RelayView& relay);
    void linkChanged(const QString& board, quenvor::service::LinkState link, const QString& reason);
    /// The configuration was replaced (boards and labels may differ).
    void boardsChanged();
    /// What is shown of a board besides its relays and link changed (an adapter's status).
    void boardNoted(const QString& board);
    /// A change went into the history (it is saved with the state).
    void historyAdded(const quenvor::service::HistoryEntry& entry);
    /// Bytes queued for a board's line.
    void commandQueued(const QString& board, const QByteArray& bytes);
    /// Bytes handed to a board's line.
    void commandSent(const QString& board, const QByteArray& bytes);
    /// Every change up to this sequence is on the disk. Always after the call that made the
    /// change has returned.
    void saved(quint64 upTo);
    /// The changes up to this sequence (after the last saved()) could not be saved; `message`
    /// says so to a client. They stay in force and are saved with the next change.
    void saveFailed(quint64 upTo, const QString& message);

private:
    // Board::Owner
    void record(const QString& board, int index, std::optional<bool> from, bool to,
                const Origin& origin, const QDateTime& when) override;
    quint64 requestSave() override;
    /// Hands the saver one snapshot covering every change requested since the last.
    void submitSave();
    void wake() override;
    std::unique_ptr<Line> makeLine(const BoardSettings& settings) override;

    [[nodiscard]] Board* find(const QString& name) const;
    Outcome check(const QString& name, std::optional<int> relay, Board*& board) const;
    Outcome apply(Board& board, const std::vector<RelayChange>& changes, bool resend,
                  const Origin& origin);
    std::unique_ptr<Board> makeBoard(const BoardSettings& settings);

    Clock& clock_;
    LineFactory lines_;
    /// The lines that boards on one bus share, by port, while a board uses them.
    QHash<QString, std::weak_ptr<SharedLine>> sharedLines_;
    EngineSettings config_;
    std::unique_ptr<StateStore> store_;
    std::vector<std::unique_ptr<Board>> boards_;
    // Destroyed first: its thread is joined while the engine it reports to is still whole.
    std::unique_ptr<StateSaver> saver_;
    quint64 sequence_ = 0;
    bool submitQueued_ = false; ///< changes requested that the saver has not been given yet
    std::deque<HistoryEntry> history_;   ///< oldest first, bounded to config_.history
    QList<HistoryEntry> unsavedHistory_; ///< added since the last submitSave()
    quint64 lastHistoryId_ = 0;
    bool saveFailing_ = false;
};

} // namespace quenvor::service
