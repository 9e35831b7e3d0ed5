/*
 * Runs the relay boards of one configuration: checks commands, hands them to the boards, keeps the
 * history of changes and gets the state onto the disk. A command finds its board, is checked in
 * full and goes through apply(); the board calls back through the Owner interface to record
 * changes, ask for a save, set the next wake-up or get a line. Saving is split in two:
 * requestSave() hands out a sequence number at once, and submitSave() later gives the saver one
 * snapshot that covers every number so far. The saver's saved and failed signals, passed on from
 * here, tell adapters which numbers are settled. start() must come before any save, because
 * without a store nothing is written.
 */
#include "StateEngine.h"

#include "HistoryJournal.h"
#include "SharedLine.h"
#include "StateSaver.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>

Q_LOGGING_CATEGORY(lcEngine, "quenvord.engine", QtInfoMsg)

namespace quenvor::service {

namespace {

using Instant = Clock::Instant;
using namespace std::chrono_literals;

// Joins relay numbers for messages: {1, 3} gives "1, 3".
QString relayList(const QList<int>& relays)
{
    QStringList numbers;
    for (int relay : relays)
        numbers << QString::number(relay);
    return numbers.join(QStringLiteral(", "));
}

} // namespace

// The saver exists from here on, but is given no work until start() has made a store. Its signals
// come out of StateSaver::report(), which runs on this side and not on the writing thread, so
// these handlers may touch the engine without a lock.
StateEngine::StateEngine(Clock& clock, LineFactory lines, QObject* parent)
    : QObject(parent), clock_(clock), lines_(std::move(lines)),
      saver_(std::make_unique<StateSaver>())
{
    connect(saver_.get(), &StateSaver::saved, this, [this](quint64 upTo) {
        if (saveFailing_) {
            saveFailing_ = false;
            qCInfo(lcEngine) << "the state is saved again";
        }
        emit saved(upTo);
    });
    connect(saver_.get(), &StateSaver::failed, this, [this](quint64 upTo, const QString& error) {
        // Once per streak: a full disk would otherwise fill the log with the same line.
        if (!saveFailing_) {
            saveFailing_ = true;
            qCWarning(lcEngine).noquote()
                << QStringLiteral("the state could not be saved; it is kept in memory and "
                                  "saved again with the next change: %1")
                       .arg(error);
        }
        // Unlike the log line, the signal is passed on for every failure the saver reports: an
        // adapter holding an answer for this sequence needs to hear of it.
        emit saveFailed(upTo, QStringLiteral("the state could not be saved, so the change was "
                                             "sent but would not survive a restart: %1")
                                  .arg(error));
    });
    // Every board's queue is served before any board's timers run. A wake-up covers only the
    // earliest due time, so wake() has to be called again at the end, or later timers would have
    // nothing to start them.
    connect(&clock_, &Clock::woke, this, [this] {
        for (auto& board : boards_)
            board->serviceQueue();
        for (auto& board : boards_)
            board->runTimers();
        wake();
    });
}

StateEngine::~StateEngine()
{
    stop();
}

// A linear search that gives nullptr for an unknown name. The pointer is borrowed: reconfigure()
// destroys boards that left the configuration, so it must not be kept across calls.
Board* StateEngine::find(const QString& name) const
{
    for (const auto& board : boards_) {
        if (board->name() == name)
            return board.get();
    }
    return nullptr;
}

// The cast to Board::Owner works only inside this class, since that base is private. The board's
// signals are chained straight to the engine's own, so a board needs no further wiring after this.
std::unique_ptr<Board> StateEngine::makeBoard(const BoardSettings& settings)
{
    auto board = std::make_unique<Board>(settings, clock_, static_cast<Board::Owner&>(*this));
    connect(board.get(), &Board::relayChanged, this, &StateEngine::relayChanged);
    connect(board.get(), &Board::linkChanged, this, &StateEngine::linkChanged);
    connect(board.get(), &Board::commandQueued, this, &StateEngine::commandQueued);
    connect(board.get(), &Board::commandSent, this, &StateEngine::commandSent);
    return board;
}

std::unique_ptr<Line> StateEngine::makeLine(const BoardSettings& settings)
{
    if (settings.boardType().identity != BoardIdentity::BusAddress)
        return lines_(settings.port);
    // The table holds weak pointers, so it does not keep a bus open by itself. A port never seen
    // and one whose shared line is gone both give null here, and the insert then replaces the
    // expired entry.
    std::shared_ptr<SharedLine> shared = sharedLines_.value(settings.port).lock();
    if (!shared) {
        shared = SharedLine::make(lines_(settings.port), clock_);
        sharedLines_.insert(settings.port, shared);
    }
    return SharedLine::member(shared);
}

// The order matters: state and journal are loaded first, boards are restored from them, interlocks
// are settled, and only then are lines opened. A state file that cannot be used does not stop the
// start; it is described in the report.
StateEngine::StartReport StateEngine::start(const EngineSettings& config)
{
    StartReport report;
    config_ = config;
    store_ = std::make_unique<StateStore>(config.stateFile);
    const StateStore::Loaded loaded = store_->load();
    if (config.history > 0) {
        HistoryJournal::Loaded journal = HistoryJournal::load(config.stateFile, config.history);
        if (!journal.problem.isEmpty())
            qCWarning(lcEngine).noquote() << journal.problem;
        // What a crash took from the journal was saved with the state: it goes back in.
        unsavedHistory_ = HistoryJournal::recover(journal, loaded.recent, config.history);
        history_.assign(journal.entries.cbegin(), journal.entries.cend());
    }
    // Numbering goes on after the highest id in either source, so that no id is given twice. With
    // 41 in the state and 38 in the journal, the next entry gets 42. The state's entries count
    // even when the history is switched off.
    for (const HistoryEntry& entry : std::as_const(loaded.recent))
        lastHistoryId_ = std::max(lastHistoryId_, entry.id);
    for (const HistoryEntry& entry : history_)
        lastHistoryId_ = std::max(lastHistoryId_, entry.id);
    if (!loaded.problem.isEmpty()) {
        // The problem names each file it is about.
        report.stateProblem =
            loaded.keptAsideAs.isEmpty()
                ? loaded.problem
                : QStringLiteral("%1; kept aside as %2").arg(loaded.problem, loaded.keptAsideAs);
        qCWarning(lcEngine).noquote()
            << "state file unusable, relays start unknown:" << report.stateProblem;
    }
    if (!loaded.note.isEmpty())
        qCInfo(lcEngine).noquote() << loaded.note;
    for (const BoardSettings& settings : config.boards) {
        auto board = makeBoard(settings);
        if (const auto saved = loaded.boards.constFind(settings.name);
            saved != loaded.boards.cend())
            board->restore(*saved, MaxCycle);
        board->recall(history_);
        boards_.push_back(std::move(board));
    }
    // All lines are still closed here, so restored relays that break an interlock are settled
    // before a board can send anything.
    for (auto& board : boards_)
        board->settleInterlocks();
    // This also sets the flag without which the direct submitSave() below would return at once,
    // even if no board asked for a save.
    requestSave();
    for (auto& board : boards_) {
        board->open();
        if (board->link() != LinkState::Open)
            ++report.boardsMissing;
    }
    // Before anyone is served: what the policies did is on the disk when start() returns.
    submitSave();
    // Blocks until the saver is idle. A failed write is tried once more and then given up on for
    // now, so a full disk delays the start but does not hang it.
    saver_->flush();
    wake();
    return report;
}

// Boards are matched by name. Those still configured are moved out of the old list, which leaves
// null pointers behind; whatever is not null afterwards has been removed from the configuration
// and is closed. The new list follows the order of the configuration.
void StateEngine::reconfigure(const EngineSettings& config)
{
    std::vector<std::unique_ptr<Board>> kept;
    std::vector<Board*> toOpen;
    for (const BoardSettings& settings : config.boards) {
        auto it = std::find_if(boards_.begin(), boards_.end(), [&](const auto& board) {
            return board && board->name() == settings.name;
        });
        if (it == boards_.end()) {
            auto board = makeBoard(settings);
            toOpen.push_back(board.get());
            kept.push_back(std::move(board));
            continue;
        }
        // A true result means the board needs its line opened again; otherwise it stays as it is
        // and is left out of toOpen.
        if ((*it)->reconfigure(settings))
            toOpen.push_back(it->get());
        kept.push_back(std::move(*it));
    }
    for (auto& old : boards_) {
        if (old)
            old->close();
    }
    boards_ = std::move(kept);
    config_ = config;
    // The new store is not loaded: the running boards hold the current state, and the next save
    // writes it to the file now configured.
    store_ = std::make_unique<StateStore>(config.stateFile);
    // A moved board's line is not open yet: what this switches off goes out with its policy.
    for (auto& board : boards_)
        board->settleInterlocks();
    // This only queues submitSave(), so the snapshot is taken after the boards below have been
    // opened and includes what that changed.
    requestSave();
    for (Board* board : toOpen)
        board->open();
    emit boardsChanged();
    wake();
}

void StateEngine::stop()
{
    // Whatever the saver has not written yet is written now: a clean stop loses nothing.
    submitSave();
    // Needed even if submitSave() had nothing to hand over, because an earlier snapshot may still
    // be on its way to the disk.
    saver_->flush();
    for (auto& board : boards_)
        board->close();
}

QList<BoardView> StateEngine::boards() const
{
    QList<BoardView> views;
    for (const auto& board : boards_)
        views << board->view();
    return views;
}

std::optional<BoardView> StateEngine::board(const QString& name) const
{
    if (const Board* board = find(name))
        return board->view();
    return std::nullopt;
}

// Refuses in a fixed order: unknown board, relay out of range, link down. Without a relay the
// range is not checked. `board` is filled in for the caller, who may use it only when the outcome
// is ok.
Outcome StateEngine::check(const QString& name, std::optional<int> relay, Board*& board) const
{
    board = find(name);
    if (!board)
        return {Outcome::UnknownBoard, QStringLiteral("no board named \"%1\"").arg(name)};
    if (relay && (*relay < 1 || *relay > board->relayCount()))
        return {Outcome::BadRequest,
                QStringLiteral("relay must be 1 to %1").arg(board->relayCount())};
    if (board->link() != LinkState::Open)
        return {Outcome::LinkDown,
                QStringLiteral("board \"%1\" is not connected: %2").arg(name, board->reason())};
    return {};
}

Outcome StateEngine::setRelay(const QString& name, int relay, bool on, const Origin& origin,
                              std::optional<std::chrono::milliseconds> lease)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    if (lease && !on)
        return {Outcome::BadRequest,
                QStringLiteral("a lease keeps a relay on: send it with \"on\":true")};
    // Zero is refused here, whereas pulse() and cycle() take it to mean the board's default.
    if (lease && (*lease <= 0ms || *lease > MaxLease))
        return {Outcome::BadRequest, QStringLiteral("a lease lasts 1 ms to 24 h")};
    RelayChange change{relay, on};
    change.lease = lease;
    return apply(*board, {change}, true, origin);
}

Outcome StateEngine::toggleRelay(const QString& name, int relay, const Origin& origin)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    // Callers count relays from 1 and the board from 0, so relay 1 is read at index 0. The target
    // is fixed now, as the opposite of what is known at this moment.
    return apply(*board, {RelayChange{relay, !board->relay(relay - 1).knownOn()}}, true, origin);
}

Outcome StateEngine::pulse(const QString& name, int relay, std::chrono::milliseconds length,
                           const Origin& origin)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    if (length < 0ms || length > MaxPulse)
        return {Outcome::BadRequest, QStringLiteral("a pulse lasts 1 ms to 24 h")};
    // The default is put in after the range check, so 0 passes it while negative lengths do not.
    if (length == 0ms)
        length = board->settings().pulseDefault;
    RelayChange change{relay, true};
    change.pulse = length;
    return apply(*board, {change}, true, origin);
}

Outcome StateEngine::cycle(const QString& name, int relay, std::chrono::milliseconds length,
                           const Origin& origin)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    if (length < 0ms || length > MaxCycle)
        return {Outcome::BadRequest, QStringLiteral("a power cycle's off time is 1 ms to 24 h")};
    if (length == 0ms)
        length = board->settings().cycleDefault;
    // The change itself is an "off"; the off time travels with it, and the board brings the relay
    // back on when it ends.
    RelayChange change{relay, false};
    change.cycle = length;
    return apply(*board, {change}, true, origin);
}

// The request itself is judged before the link, so a faulty pattern is reported as such even while
// the board is disconnected. Nothing is sent until every check has passed.
Outcome StateEngine::setPattern(const QString& name, const QList<int>& on, const QList<int>& off,
                                const Origin& origin)
{
    Board* board = find(name);
    if (!board)
        return {Outcome::UnknownBoard, QStringLiteral("no board named \"%1\"").arg(name)};
    // One count per relay, shared by both lists, so relay 2 in "on" and again in "off" is caught
    // at the second mention. The range check has to come first, as it keeps the index inside the
    // array.
    std::array<int, MaxRelays> named{};
    for (const QList<int>* list : {&on, &off}) {
        for (int relay : *list) {
            if (relay < 1 || relay > board->relayCount())
                return {Outcome::BadRequest,
                        QStringLiteral("relay must be 1 to %1").arg(board->relayCount())};
            if (named[relay - 1]++ > 0)
                return {Outcome::BadRequest,
                        QStringLiteral("relay %1 is named more than once").arg(relay)};
        }
    }
    if (on.isEmpty() && off.isEmpty())
        return {Outcome::BadRequest,
                QStringLiteral("name at least one relay in \"on\" or \"off\"")};
    // Compares only the relays this request turns on. With relays 1, 2 and 3 interlocked, "on" 1,
    // 3 and 5 is refused naming "1, 3"; relays that are already on are not looked at here.
    for (const Interlock& interlock : board->settings().interlocks) {
        QList<int> both;
        for (int relay : interlock.relays) {
            if (on.contains(relay))
                both << relay;
        }
        if (both.size() > 1)
            return {Outcome::Refused, QStringLiteral("relays %1 are interlocked (%2): never on "
                                                     "together")
                                          .arg(relayList(both), interlock.name)};
    }
    if (Outcome outcome = check(name, std::nullopt, board); !outcome.ok())
        return outcome;
    // The offs go first: changing over from relay 1 to relay 2 lists 1 off before 2 on. A pattern
    // that names a single relay is passed with resend set, just as setRelay() does.
    std::vector<RelayChange> changes;
    for (int relay : off)
        changes.push_back({relay, false});
    for (int relay : on)
        changes.push_back({relay, true});
    return apply(*board, changes, changes.size() == 1, origin);
}

Outcome StateEngine::setAll(const QString& name, bool on, const Origin& origin)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, std::nullopt, board); !outcome.ok())
        return outcome;
    // Any interlock at all rules out "all on", and the message names only the first. "All off" is
    // not restricted.
    if (on && !board->settings().interlocks.isEmpty()) {
        const Interlock& first = board->settings().interlocks.constFirst();
        return {Outcome::Refused, QStringLiteral("relays %1 are interlocked (%2): never on "
                                                 "together, so not all can be on")
                                      .arg(relayList(first.relays), first.name)};
    }
    std::vector<RelayChange> changes;
    for (int relay = 1; relay <= board->relayCount(); ++relay)
        changes.push_back({relay, on});
    return apply(*board, changes, true, origin);
}

// Leaves out check(), whose link test would refuse the command. Relays out of range are dropped
// one by one: on a board of 8, the list 0, 3, 9 still switches 3 off.
void StateEngine::failSafeOff(const QString& name, const QList<int>& relays, const Origin& origin)
{
    Board* board = find(name);
    if (!board)
        return;
    std::vector<RelayChange> offs;
    for (int relay : relays) {
        if (relay >= 1 && relay <= board->relayCount())
            offs.push_back({relay, false});
    }
    // Recorded even while the link is down, so that a reconnect's restore keeps them off.
    if (!offs.empty())
        apply(*board, offs, true, origin);
}

// Walks back from the newest entry. The limit counts matching entries, not those looked at, and a
// limit of 0 or less gives an empty list.
QList<HistoryEntry> StateEngine::history(const QString& name, std::optional<int> relay,
                                         int limit) const
{
    QList<HistoryEntry> entries;
    for (auto it = history_.crbegin(); it != history_.crend() && entries.size() < limit; ++it) {
        if (it->board == name && (!relay || it->relay == *relay))
            entries << *it;
    }
    return entries;
}

// Called by boards with an index from 0; entries show relays from 1. An unknown earlier state
// differs from both on and off, so unknown to off is recorded while off to off is not.
void StateEngine::record(const QString& board, int i, std::optional<bool> from, bool to,
                         const Origin& origin, const QDateTime& when)
{
    if (from == to || config_.history <= 0)
        return;
    HistoryEntry entry{++lastHistoryId_, when.toUTC(), board,        i + 1, from, to,
                       origin.source,    origin.who,   origin.client};
    history_.push_back(entry);
    // A loop, because reconfigure() may have lowered the bound: going from 100 to 20 is made good
    // with the next recorded change.
    while (history_.size() > size_t(config_.history))
        history_.pop_front();
    unsavedHistory_ << entry;
    emit historyAdded(entry);
}

// Always Ok, so callers do their checks beforehand. The last value is what the board returns: the
// sequence an adapter waits for in saved().
Outcome StateEngine::apply(Board& board, const std::vector<RelayChange>& changes, bool resend,
                           const Origin& origin)
{
    return {Outcome::Ok, QString(), board.apply(changes, resend, origin)};
}

void StateEngine::setAdapterStatus(const QString& name, const AdapterStatus& status)
{
    Board* board = find(name);
    if (board && board->setAdapterStatus(status))
        emit boardNoted(name);
}

// Asks the clock for the earliest time any board needs. If none is waiting for anything, the clock
// is not called.
void StateEngine::wake()
{
    std::optional<Instant> next;
    for (const auto& board : boards_) {
        const std::optional<Instant> due = board->nextWake();
        if (due && (!next || *due < *next))
            next = due;
    }
    if (next)
        clock_.wakeAt(*next);
}

// Every call gets its own number, but only the first in a turn queues the work. If three changes
// get 5, 6 and 7, one snapshot goes out with 7, and saved(7) settles all three. Before start()
// there is no store, and the answer is 0.
quint64 StateEngine::requestSave()
{
    if (!store_)
        return 0;
    // One snapshot for every change made in this turn of the event loop: under a flood many
    // requests come in one turn, and a snapshot of every board for each was where time went.
    if (!submitQueued_) {
        submitQueued_ = true;
        QMetaObject::invokeMethod(this, &StateEngine::submitSave, Qt::QueuedConnection);
    }
    return ++sequence_;
}

// start() and stop() call this directly, ahead of the queued call; that one then finds the flag
// cleared and returns, unless a newer change has set it again.
void StateEngine::submitSave()
{
    if (!submitQueued_ || !store_)
        return;
    submitQueued_ = false;
    QHash<QString, SavedRelays> boards;
    for (const auto& board : boards_)
        boards.insert(board->name(), board->saved(clock_.bootId()));
    saver_->submit(sequence_, store_->fileName(), boards, unsavedHistory_, config_.history);
    // By now the saver has added the entries to its own list and carries them through its retries,
    // so keeping them here would write them twice.
    unsavedHistory_.clear();
}

} // namespace quenvor::service
