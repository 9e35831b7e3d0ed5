#include "StateEngine.h"

#include "HistoryJournal.h"
#include "Planner.h"
#include "Relay.h"
#include "StateSaver.h"
#include "WireQueue.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <limits>

Q_LOGGING_CATEGORY(lcEngine, "quenvord.engine", QtInfoMsg)

namespace quenvor::service {

namespace {

using Instant = Clock::Instant;
using namespace std::chrono_literals;

// A board that is absent or unusable is tried again this often, besides whenever its path
// changes.
constexpr Instant RetryInterval = std::chrono::seconds(5);

QString relayList(const QList<int>& relays)
{
    QStringList numbers;
    for (int relay : relays)
        numbers << QString::number(relay);
    return numbers.join(QStringLiteral(", "));
}

} // namespace

struct StateEngine::Board {
    BoardSettings settings;
    std::unique_ptr<Wire> wire;
    std::unique_ptr<WireQueue> queue;
    LinkState link = LinkState::Lost;
    QString reason;
    std::array<Relay, RelayCount> relays{};
    std::optional<Instant> retryAt;
    QString adapterProblem;
    /// Interlocked relays' "on" held back for the interlock's gap: when to look again.
    std::array<std::optional<Instant>, RelayCount> heldOn{};
    std::array<Source, RelayCount> heldSource{};
    std::array<Instant, RelayCount> heldSince{};
    /// When each relay's last "off" (the load's) finished on the wire.
    std::array<std::optional<Instant>, RelayCount> offDone{};

    [[nodiscard]] BoardView view() const
    {
        BoardView view;
        view.name = settings.name;
        view.port = settings.port;
        view.pulseDefault = settings.pulseDefault;
        view.cycleDefault = settings.cycleDefault;
        view.link = link;
        view.reason = reason;
        view.adapterProblem = adapterProblem;
        for (int i = 0; i < RelayCount; ++i) {
            view.relays[i] = relays[i].view();
            view.relays[i].label = settings.labels[i];
            view.relays[i].inverted = settings.invert[i];
        }
        return view;
    }
    /// What is saved, its deadlines on the clock of `boot` (none: not kept).
    [[nodiscard]] SavedRelays saved(const QByteArray& boot) const
    {
        SavedRelays saved;
        for (int i = 0; i < RelayCount; ++i) {
            const Relay& relay = relays[i];
            saved[i] = relay.view();
            saved[i].cycleLength = relay.cycleLength();
            saved[i].owed = relay.owed();
            if (!boot.isEmpty() && (relay.cycleEnd() || relay.failsafeEnd())) {
                saved[i].boot = boot;
                saved[i].cycleDue = relay.cycleEnd();
                saved[i].failsafeDue = relay.failsafeEnd();
            }
        }
        return saved;
    }
    /// What the engine knows of the board's relays.
    [[nodiscard]] RelayStates known() const
    {
        RelayStates known{};
        for (int i = 0; i < RelayCount; ++i)
            known[i] = relays[i].state();
        return known;
    }
    /// The partners of `relay` (1 to 16) in its interlock.
    [[nodiscard]] QList<int> partners(int relay) const
    {
        const Interlock* interlock = settings.interlockOf(relay);
        if (!interlock)
            return {};
        QList<int> others = interlock->relays;
        others.removeAll(relay);
        return others;
    }
    /// How long an "on" of `relay` waits after its partners' "off".
    [[nodiscard]] std::chrono::milliseconds gapOf(int relay) const
    {
        const Interlock* interlock = settings.interlockOf(relay);
        return interlock ? interlock->gap : 0ms;
    }
    [[nodiscard]] QList<QList<int>> interlocks() const
    {
        QList<QList<int>> groups;
        for (const Interlock& interlock : settings.interlocks)
            groups << interlock.relays;
        return groups;
    }
    /// Sets the fail-safe of a relay that is on (or clears it), counting from now unless one
    /// runs already and ends no later than a fresh one would.
    void armFailsafe(int i, Instant now, const QDateTime& wallNow)
    {
        Relay& relay = relays[i];
        const auto& maxOn = settings.maxOn[i];
        if (!relay.knownOn() || !maxOn) {
            relay.clearFailsafe();
        } else if (!relay.failsafeEnd() || *relay.failsafeEnd() > now + *maxOn) {
            relay.setFailsafe(now + *maxOn, wallNow.addMSecs(maxOn->count()));
        }
    }
};

/// One relay's new state, and how the request reaches it.
struct StateEngine::Change {
    Change(int relay, bool on) : relay(relay), on(on) {}

    int relay = 0;
    bool on = false;
    std::optional<std::chrono::milliseconds> pulse;
    std::optional<std::chrono::milliseconds> cycle; ///< off now, on after this
    std::optional<std::chrono::milliseconds> lease;
};

StateEngine::StateEngine(Clock& clock, WireFactory wires, QObject* parent)
    : QObject(parent), clock_(clock), wires_(std::move(wires)),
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
        emit saveFailed(upTo, QStringLiteral("the state could not be saved, so the change was "
                                             "sent but would not survive a restart: %1")
                                  .arg(error));
    });
    connect(&clock_, &Clock::woke, this, [this] {
        for (auto& board : boards_)
            board->queue->service();
        runTimers();
        wake();
    });
}

StateEngine::~StateEngine()
{
    stop();
}

StateEngine::Board* StateEngine::find(const QString& name) const
{
    for (const auto& board : boards_) {
        if (board->settings.name == name)
            return board.get();
    }
    return nullptr;
}

std::unique_ptr<StateEngine::Board> StateEngine::makeBoard(const BoardSettings& settings)
{
    auto board = std::make_unique<Board>();
    board->settings = settings;
    board->queue = std::make_unique<WireQueue>(clock_);
    for (int i = 0; i < RelayCount; ++i)
        board->relays[i].restore(RelayView{}, i + 1);
    Board* raw = board.get();
    connect(board->queue.get(), &WireQueue::written, this, [this, raw](const WireCommand& command) {
        qCInfo(lcEngine).noquote()
            << QStringLiteral("%1: sent %2 (%3)")
                   .arg(raw->settings.name, QString::fromLatin1(command.bytes()),
                        sourceName(command.source));
        emit commandSent(raw->settings.name, command.bytes());
        // An interlock's gap counts from the moment a partner's "off" has left the line.
        const Instant done = raw->queue->busyUntil();
        for (int i = 0; i < RelayCount; ++i) {
            const bool setsRelay = command.kind == WireCommand::Kind::All || command.relay == i + 1;
            if (setsRelay && command.on == raw->settings.invert[i])
                raw->offDone[i] = done;
        }
    });
    connect(board->queue.get(), &WireQueue::wakeNeeded, this, &StateEngine::wake);
    return board;
}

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
    const QDateTime now = clock_.wall();
    const Instant steadyNow = clock_.steady();
    const QByteArray boot = clock_.bootId();
    // What is left of a deadline cut by a restart: on the same boot, its clock says exactly;
    // after a reboot only the wall clock can, which may have stepped either way, so it is never
    // taken longer than `longest`.
    const auto leftOf = [&](const QDateTime& wallEnd, const QByteArray& savedBoot,
                            std::optional<Instant> due, qint64 longest) {
        if (due && !boot.isEmpty() && savedBoot == boot)
            return std::clamp(
                qint64(std::chrono::ceil<std::chrono::milliseconds>(*due - steadyNow).count()),
                qint64(0), longest);
        return std::clamp(now.msecsTo(wallEnd), qint64(0), longest);
    };
    for (const BoardSettings& settings : config.boards) {
        auto board = makeBoard(settings);
        const auto saved = loaded.boards.constFind(settings.name);
        for (int i = 0; saved != loaded.boards.cend() && i < RelayCount; ++i) {
            const SavedRelay& was = (*saved)[i];
            Relay& relay = board->relays[i];
            relay.restore(was, i + 1);
            if (was.owed)
                relay.owe(*was.owed);
            // A pulse or a lease cut short by a restart ends with the relay off, and a
            // fail-safe that passed while the service was away has switched its relay off.
            const bool pulseCut = was.pulseUntil.has_value();
            const bool leaseCut = was.leaseUntil.has_value();
            const bool failsafePassed =
                was.failsafeAt && leftOf(*was.failsafeAt, was.boot, was.failsafeDue,
                                         std::numeric_limits<qint64>::max()) == 0;
            if (relay.knownOn() && (pulseCut || leaseCut || failsafePassed)) {
                const Origin ended = leaseCut && !pulseCut && !failsafePassed
                                         ? Origin(Source::Lease, QStringLiteral("restart"))
                                         : Origin(Source::Timer, QStringLiteral("restart"));
                record(*board, i, true, false, ended, now);
                relay.set(false, ended.source, now);
                relay.owe(false);
            }
            if (relay.knownOn() && settings.maxOn[i]) {
                // The saved time is only a wall clock's: one that was ahead when it was saved
                // (or is behind now) must not stretch the fail-safe past its length.
                const qint64 length = settings.maxOn[i]->count();
                const qint64 left = was.failsafeAt
                                        ? leftOf(*was.failsafeAt, was.boot, was.failsafeDue, length)
                                        : length;
                relay.setFailsafe(steadyNow + std::chrono::milliseconds(left), now.addMSecs(left));
            }
            // A power cycle cut short still ends with its relay on, after what is left of it
            // (unless the relay's policy says off, which wins at the connect).
            if (was.cycleUntil && !relay.knownOn()) {
                const std::chrono::milliseconds left(
                    leftOf(*was.cycleUntil, was.boot, was.cycleDue,
                           was.cycleLength.value_or(MaxCycle).count()));
                relay.setCycle(steadyNow + left, now.addMSecs(left.count()), left);
            }
        }
        boards_.push_back(std::move(board));
    }
    for (auto& board : boards_)
        settleInterlocks(*board);
    requestSave();
    for (auto& board : boards_) {
        openBoard(*board);
        if (board->link != LinkState::Open)
            ++report.boardsMissing;
    }
    // Before anyone is served: what the policies did is on the disk when start() returns.
    saver_->flush();
    wake();
    return report;
}

void StateEngine::reconfigure(const EngineSettings& config)
{
    std::vector<std::unique_ptr<Board>> kept;
    std::vector<Board*> toOpen;
    const QDateTime wallNow = clock_.wall();
    const Instant now = clock_.steady();
    for (const BoardSettings& settings : config.boards) {
        auto it = std::find_if(boards_.begin(), boards_.end(), [&](const auto& board) {
            return board && board->settings.name == settings.name;
        });
        if (it == boards_.end()) {
            auto board = makeBoard(settings);
            toOpen.push_back(board.get());
            kept.push_back(std::move(board));
            continue;
        }
        // The same board keeps its relays whole, deadlines included, on its port or another.
        Board& board = **it;
        const bool moved = board.settings.port != settings.port;
        for (int i = 0; i < RelayCount; ++i) {
            // Rewired: the coil is where it was, so the load may now be either way.
            if (board.settings.invert[i] != settings.invert[i] && board.relays[i].view().known) {
                qCWarning(lcEngine).noquote()
                    << QStringLiteral("%1: relay %2 is now %3; its state is unknown until it is "
                                      "switched")
                           .arg(settings.name)
                           .arg(i + 1)
                           .arg(settings.invert[i] ? QStringLiteral("inverted")
                                                   : QStringLiteral("no longer inverted"));
                board.relays[i].forget();
                board.heldOn[i].reset();
            }
        }
        board.settings = settings;
        for (int i = 0; i < RelayCount; ++i)
            board.armFailsafe(i, now, wallNow);
        if (moved) {
            board.queue->setWire(nullptr);
            if (board.wire)
                board.wire->close();
            board.wire.reset();
            board.link = LinkState::Lost;
            board.reason.clear();
            toOpen.push_back(&board);
        }
        kept.push_back(std::move(*it));
    }
    for (auto& old : boards_) {
        if (old) {
            old->queue->setWire(nullptr);
            if (old->wire)
                old->wire->close();
        }
    }
    boards_ = std::move(kept);
    config_ = config;
    store_ = std::make_unique<StateStore>(config.stateFile);
    // A moved board's line is not open yet: what this switches off goes out with its policy.
    for (auto& board : boards_)
        settleInterlocks(*board);
    requestSave();
    for (Board* board : toOpen)
        openBoard(*board);
    emit boardsChanged();
    wake();
}

void StateEngine::stop()
{
    // Whatever the saver has not written yet is written now: a clean stop loses nothing.
    saver_->flush();
    for (auto& board : boards_) {
        if (board->wire)
            board->wire->close();
        board->queue->setWire(nullptr);
    }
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

Outcome StateEngine::check(const QString& name, std::optional<int> relay, Board*& board) const
{
    board = find(name);
    if (!board)
        return {Outcome::UnknownBoard, QStringLiteral("no board named \"%1\"").arg(name)};
    if (relay && (*relay < 1 || *relay > RelayCount))
        return {Outcome::BadRequest, QStringLiteral("relay must be 1 to 16")};
    if (board->link != LinkState::Open)
        return {Outcome::LinkDown,
                QStringLiteral("board \"%1\" is not connected: %2").arg(name, board->reason)};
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
    if (lease && (*lease <= 0ms || *lease > MaxLease))
        return {Outcome::BadRequest, QStringLiteral("a lease lasts 1 ms to 24 h")};
    Change change{relay, on};
    change.lease = lease;
    return apply(*board, {change}, true, origin);
}

Outcome StateEngine::toggleRelay(const QString& name, int relay, const Origin& origin)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    return apply(*board, {Change{relay, !board->relays[relay - 1].knownOn()}}, true, origin);
}

Outcome StateEngine::pulse(const QString& name, int relay, std::chrono::milliseconds length,
                           const Origin& origin)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    if (length < 0ms || length > MaxPulse)
        return {Outcome::BadRequest, QStringLiteral("a pulse lasts 1 ms to 24 h")};
    if (length == 0ms)
        length = board->settings.pulseDefault;
    Change change{relay, true};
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
        length = board->settings.cycleDefault;
    Change change{relay, false};
    change.cycle = length;
    return apply(*board, {change}, true, origin);
}

Outcome StateEngine::setPattern(const QString& name, const QList<int>& on, const QList<int>& off,
                                const Origin& origin)
{
    Board* board = find(name);
    if (!board)
        return {Outcome::UnknownBoard, QStringLiteral("no board named \"%1\"").arg(name)};
    std::array<int, RelayCount> named{};
    for (const QList<int>* list : {&on, &off}) {
        for (int relay : *list) {
            if (relay < 1 || relay > RelayCount)
                return {Outcome::BadRequest, QStringLiteral("relay must be 1 to 16")};
            if (named[relay - 1]++ > 0)
                return {Outcome::BadRequest,
                        QStringLiteral("relay %1 is named more than once").arg(relay)};
        }
    }
    if (on.isEmpty() && off.isEmpty())
        return {Outcome::BadRequest,
                QStringLiteral("name at least one relay in \"on\" or \"off\"")};
    for (const Interlock& interlock : board->settings.interlocks) {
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
    std::vector<Change> changes;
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
    if (on && !board->settings.interlocks.isEmpty()) {
        const Interlock& first = board->settings.interlocks.constFirst();
        return {Outcome::Refused, QStringLiteral("relays %1 are interlocked (%2): never on "
                                                 "together, so not all can be on")
                                      .arg(relayList(first.relays), first.name)};
    }
    std::vector<Change> changes;
    for (int relay = 1; relay <= RelayCount; ++relay)
        changes.push_back({relay, on});
    return apply(*board, changes, true, origin);
}

void StateEngine::failSafeOff(const QString& name, const QList<int>& relays, const Origin& origin)
{
    Board* board = find(name);
    if (!board)
        return;
    std::vector<Change> offs;
    for (int relay : relays) {
        if (relay >= 1 && relay <= RelayCount)
            offs.push_back({relay, false});
    }
    // Recorded even while the link is down, so that a reconnect's restore keeps them off.
    if (!offs.empty())
        apply(*board, offs, true, origin);
}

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

void StateEngine::record(const Board& board, int i, std::optional<bool> from, bool to,
                         const Origin& origin, const QDateTime& when)
{
    if (from == to || config_.history <= 0)
        return;
    HistoryEntry entry{++lastHistoryId_, when.toUTC(), board.settings.name, i + 1, from, to,
                       origin.source,    origin.who,   origin.client};
    history_.push_back(entry);
    while (history_.size() > size_t(config_.history))
        history_.pop_front();
    unsavedHistory_ << entry;
    emit historyAdded(entry);
}

Outcome StateEngine::apply(Board& board, const std::vector<Change>& requested, bool resend,
                           const Origin& origin)
{
    const QDateTime wallNow = clock_.wall();
    const Instant now = clock_.steady();
    RelayStates target{};
    std::array<const Change*, RelayCount> changes{};
    for (const Change& change : requested) {
        target[change.relay - 1] = change.on;
        changes[change.relay - 1] = &change;
    }
    const Plan plan = planCommands(board.known(), target, board.interlocks(), board.settings.invert,
                                   resend, origin.source);

    for (int i = 0; i < RelayCount; ++i) {
        if (plan.targets[i] != true)
            continue;
        // A partner's power cycle must not end by switching this one off again.
        for (int partner : board.partners(i + 1))
            board.relays[partner - 1].clearCycle();
    }
    for (int i = 0; i < RelayCount; ++i) {
        if (!plan.targets[i])
            continue;
        Relay& relay = board.relays[i];
        const bool wasOn = relay.knownOn();
        const std::optional<bool> was = relay.state();
        record(board, i, was, *plan.targets[i], origin, wallNow);
        relay.set(*plan.targets[i], origin.source, wallNow);
        // Only a timer or a fail-safe changes a relay while the link is down; a "leave" connect
        // must not forget it.
        if (board.link == LinkState::Open)
            relay.clearOwed();
        else
            relay.owe(*plan.targets[i]);
        // Whatever ran on this relay is over: any command, a partner's interlock included,
        // takes the place of a pulse, a cycle or a lease.
        relay.clearPulse();
        relay.clearCycle();
        relay.clearLease();
        if (const Change* change = changes[i]) {
            if (change->pulse)
                relay.setPulse(now + *change->pulse, wallNow.addMSecs(change->pulse->count()));
            if (change->cycle)
                relay.setCycle(now + *change->cycle, wallNow.addMSecs(change->cycle->count()),
                               *change->cycle);
            if (change->lease)
                relay.setLease(now + *change->lease, wallNow.addMSecs(change->lease->count()));
        }
        // The fail-safe counts from the moment the relay went on; repeating "on" does not
        // put it off.
        if (!wasOn)
            relay.clearFailsafe();
        board.armFailsafe(i, now, wallNow);
    }
    // The wire does not wait for the disk: a change sent but not yet saved was never
    // acknowledged, and a restart's policy puts the board back to what was saved.
    if (board.link == LinkState::Open)
        send(board, plan.commands);
    for (int i = 0; i < RelayCount; ++i) {
        if (plan.targets[i])
            emitRelay(board, i);
    }
    const quint64 sequence = requestSave();
    wake();
    return {Outcome::Ok, QString(), sequence};
}

void StateEngine::settleInterlocks(Board& board)
{
    // An interlock added to relays that are on together (or a state saved before it) leaves
    // them all off: which one should stay on is not for the service to guess.
    std::vector<Change> offs;
    for (const Interlock& interlock : board.settings.interlocks) {
        QList<int> on;
        for (int relay : interlock.relays) {
            if (board.relays[relay - 1].knownOn())
                on << relay;
        }
        if (on.size() < 2)
            continue;
        qCWarning(lcEngine).noquote()
            << QStringLiteral("%1: relays %2 are interlocked (%3) but were on together; all "
                              "switched off")
                   .arg(board.settings.name, relayList(on), interlock.name);
        for (int relay : on)
            offs.push_back({relay, false});
    }
    if (!offs.empty())
        apply(board, offs, false, Origin(Source::Policy, QStringLiteral("interlock")));
}

void StateEngine::setAdapterProblem(const QString& name, const QString& problem)
{
    Board* board = find(name);
    if (!board || board->adapterProblem == problem)
        return;
    board->adapterProblem = problem;
    emit boardNoted(name);
}

void StateEngine::emitRelay(const Board& board, int i)
{
    RelayView view = board.relays[i].view();
    view.label = board.settings.labels[i];
    emit relayChanged(board.settings.name, view);
}

void StateEngine::send(Board& board, QList<WireCommand> commands)
{
    for (WireCommand& command : commands) {
        if (command.kind == WireCommand::Kind::All) {
            // Whatever was held back is superseded: the all-command sets those relays too.
            board.heldOn.fill(std::nullopt);
        } else {
            const int i = command.relay - 1;
            board.heldOn[i].reset();
            const bool interlocked = board.settings.interlockOf(command.relay) != nullptr;
            const bool on = command.on != board.settings.invert[i];
            // Never ahead of the partners' "off" queued just before it, nor inside their gap:
            // the "on" is held here, where a reversal can still take it back unsent.
            command.afterWaiting = on && interlocked;
            if (command.afterWaiting && board.gapOf(command.relay) > 0ms) {
                board.heldOn[i] = clock_.steady();
                board.heldSince[i] = clock_.steady();
                board.heldSource[i] = command.source;
                continue;
            }
        }
        emit commandQueued(board.settings.name, command.bytes());
        board.queue->push(command);
    }
    // Now that the partners' "off" is queued: what is held is due a gap after it has left.
    releaseHeld(board, clock_.steady());
}

void StateEngine::releaseHeld(Board& board, Instant now)
{
    for (int i = 0; i < RelayCount; ++i) {
        if (!board.heldOn[i] || *board.heldOn[i] > now)
            continue;
        const Instant gap = board.gapOf(i + 1);
        Instant due = now;
        for (int partner : board.partners(i + 1)) {
            const int p = partner - 1;
            if (board.queue->waitingFor(partner)) {
                // Its "off" has not left yet: the gap counts from when it has.
                due = std::max(due, now + board.queue->backlog() + gap);
            } else if (board.offDone[p]) {
                due = std::max(due, *board.offDone[p] + gap);
            }
        }
        if (due > now) {
            board.heldOn[i] = due;
            continue;
        }
        board.heldOn[i].reset();
        // A pulse lasts its length on the line: it starts when its "on" leaves, not before.
        Relay& relay = board.relays[i];
        if (const auto end = relay.pulseEnd(); end && relay.view().pulseUntil) {
            const Instant held = now - board.heldSince[i];
            const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(held);
            relay.setPulse(*end + held, relay.view().pulseUntil->addMSecs(heldMs.count()));
            emitRelay(board, i);
        }
        WireCommand command{WireCommand::Kind::Relay, i + 1, !board.settings.invert[i],
                            board.heldSource[i]};
        command.afterWaiting = true;
        emit commandQueued(board.settings.name, command.bytes());
        board.queue->push(command);
    }
}

void StateEngine::openBoard(Board& board)
{
    board.retryAt.reset();
    if (!board.wire) {
        board.wire = wires_();
        Board* raw = &board;
        connect(board.wire.get(), &Wire::lost, this,
                [this, raw](const QString& reason) { lose(*raw, reason); });
        connect(board.wire.get(), &Wire::deviceMayBeBack, this, [this, raw] {
            if (raw->link != LinkState::Open)
                openBoard(*raw);
        });
        board.wire->watch(board.settings.port);
    }
    if (!board.wire->open(board.settings.port)) {
        // Still unusable after a loss (a stale node lingers until its last holder lets go):
        // why it went is the more useful reason, and it stays "lost" until it opens again.
        // Otherwise (absent or unusable since the start) it has failed, and is watched and
        // tried again all the same.
        if (board.link != LinkState::Lost || board.reason.isEmpty())
            setLink(board, LinkState::Failed, board.wire->reason());
        board.retryAt = clock_.steady() + RetryInterval;
        wake();
        return;
    }
    board.queue->setWire(board.wire.get());
    setLink(board, LinkState::Open, QString());
    applyPolicy(board);
}

void StateEngine::lose(Board& board, QString reason)
{
    // By value: the reason may belong to the line that close() destroys.
    board.queue->setWire(nullptr);
    // The policy sends what is due again when the line is back.
    board.heldOn.fill(std::nullopt);
    board.wire->close();
    setLink(board, LinkState::Lost, reason);
    // The device may already be back (a quick replug), or come back without an event here.
    board.retryAt = clock_.steady() + RetryInterval;
    if (board.wire)
        openBoard(board);
}

void StateEngine::setLink(Board& board, LinkState link, const QString& reason)
{
    if (board.link == link && board.reason == reason)
        return;
    board.link = link;
    board.reason = reason;
    if (link == LinkState::Open)
        qCInfo(lcEngine).noquote()
            << QStringLiteral("%1: %2 open").arg(board.settings.name, board.settings.port);
    else
        qCWarning(lcEngine).noquote()
            << QStringLiteral("%1: %2 %3: %4")
                   .arg(board.settings.name, board.settings.port, linkStateName(link), reason);
    emit linkChanged(board.settings.name, link, reason);
}

void StateEngine::applyPolicy(Board& board)
{
    const QDateTime wallNow = clock_.wall();
    const Instant now = clock_.steady();
    const Origin origin(Source::Policy, QStringLiteral("on-connect"));
    // The board may have lost power, or kept it: nothing is known of the board itself, so every
    // relay with a policy gets its command, and none may touch a relay on its way to another.
    // What a restart or a lost link kept from the board goes now; where it meets the policy,
    // the safe state (off) wins.
    RelayStates target{};
    for (int i = 0; i < RelayCount; ++i) {
        Relay& relay = board.relays[i];
        const std::optional<bool> owed = relay.owed();
        switch (board.settings.onConnectOf(i + 1)) {
        case OnConnect::On:
            target[i] = owed.value_or(true);
            break;
        case OnConnect::Off:
            target[i] = false;
            break;
        case OnConnect::Restore:
            target[i] = relay.state();
            break;
        case OnConnect::Leave:
            target[i] = owed;
            if (!owed)
                relay.forget();
            break;
        }
        relay.clearOwed();
    }
    const Plan plan = planCommands(RelayStates{}, target, board.interlocks(), board.settings.invert,
                                   true, Source::Policy);
    for (int i = 0; i < RelayCount; ++i) {
        if (!plan.targets[i])
            continue;
        Relay& relay = board.relays[i];
        const bool on = *plan.targets[i];
        const std::optional<bool> was = relay.state();
        // A restored relay keeps who set it and when.
        if (was != on) {
            record(board, i, was, on, origin, wallNow);
            relay.set(on, Source::Policy, wallNow);
            relay.clearFailsafe();
        }
        if (on) {
            relay.clearCycle();
        } else {
            // A pulse or lease that ran is over; a power cycle still ends with its "on", unless
            // the policy says off.
            relay.clearPulse();
            relay.clearLease();
            if (board.settings.onConnectOf(i + 1) == OnConnect::Off)
                relay.clearCycle();
        }
        board.armFailsafe(i, now, wallNow);
    }
    requestSave();
    send(board, plan.commands);
    for (int i = 0; i < RelayCount; ++i)
        emitRelay(board, i);
    wake();
}

void StateEngine::runTimers()
{
    const Instant now = clock_.steady();
    for (auto& board : boards_) {
        // What ended, by what ended it: each is its own change in the history.
        std::vector<Change> pulseEnds, failsafeEnds, leaseEnds, cycleEnds;
        for (int i = 0; i < RelayCount; ++i) {
            const Relay& relay = board->relays[i];
            const auto due = [now](const std::optional<Instant>& when) {
                return when && *when <= now;
            };
            // A pulse whose "on" is held for an interlock's gap has not started yet.
            if (due(relay.pulseEnd()) && !board->heldOn[i]) {
                pulseEnds.push_back({i + 1, false});
            } else if (due(relay.failsafeEnd())) {
                qCWarning(lcEngine).noquote()
                    << QStringLiteral("%1: relay %2 reached its max-on time")
                           .arg(board->settings.name)
                           .arg(i + 1);
                failsafeEnds.push_back({i + 1, false});
            } else if (due(relay.leaseEnd())) {
                qCInfo(lcEngine).noquote() << QStringLiteral("%1: relay %2's lease ended")
                                                  .arg(board->settings.name)
                                                  .arg(i + 1);
                leaseEnds.push_back({i + 1, false});
            } else if (due(relay.cycleEnd())) {
                cycleEnds.push_back({i + 1, true});
            }
        }
        // Recorded even while the link is down, so that a restore never puts them back on.
        // Sent even where the relay is not known to be on (a "leave" connect forgot it).
        const std::array<std::pair<const std::vector<Change>*, Origin>, 4> ends{{
            {&pulseEnds, Origin(Source::Timer, QStringLiteral("pulse"))},
            {&failsafeEnds, Origin(Source::Timer, QStringLiteral("max-on"))},
            {&leaseEnds, Origin(Source::Lease, QStringLiteral("lease"))},
            {&cycleEnds, Origin(Source::Timer, QStringLiteral("cycle"))},
        }};
        for (const auto& [changes, origin] : ends) {
            // A cycle's end switches its partners off first, which may end one of them.
            std::vector<Change> still;
            for (const Change& change : *changes) {
                const Relay& relay = board->relays[change.relay - 1];
                if (relay.pulseEnd() || relay.failsafeEnd() || relay.leaseEnd() || relay.cycleEnd())
                    still.push_back(change);
            }
            if (!still.empty())
                apply(*board, still, true, origin);
        }
        if (board->link == LinkState::Open)
            releaseHeld(*board, now);
        if (board->retryAt && *board->retryAt <= now && board->link != LinkState::Open)
            openBoard(*board);
    }
}

void StateEngine::wake()
{
    std::optional<Instant> next;
    auto consider = [&next](const std::optional<Instant>& when) {
        if (when && (!next || *when < *next))
            next = when;
    };
    for (const auto& board : boards_) {
        consider(board->queue->nextDue());
        for (int i = 0; i < RelayCount; ++i) {
            const Relay& relay = board->relays[i];
            if (!board->heldOn[i]) // it starts when its "on" is released
                consider(relay.pulseEnd());
            consider(relay.failsafeEnd());
            consider(relay.cycleEnd());
            consider(relay.leaseEnd());
        }
        for (const auto& held : board->heldOn)
            consider(held);
        if (board->link != LinkState::Open)
            consider(board->retryAt);
    }
    if (next)
        clock_.wakeAt(*next);
}

quint64 StateEngine::requestSave()
{
    if (!store_)
        return 0;
    QHash<QString, SavedRelays> boards;
    for (const auto& board : boards_)
        boards.insert(board->settings.name, board->saved(clock_.bootId()));
    saver_->submit(++sequence_, store_->fileName(), boards, unsavedHistory_, config_.history);
    unsavedHistory_.clear();
    return sequence_;
}

} // namespace quenvor::service
