#include "StateEngine.h"

#include "Planner.h"
#include "Relay.h"
#include "StateSaver.h"
#include "WireQueue.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>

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

    [[nodiscard]] BoardView view() const
    {
        BoardView view;
        view.name = settings.name;
        view.port = settings.port;
        view.pulseDefault = settings.pulseDefault;
        view.link = link;
        view.reason = reason;
        view.adapterProblem = adapterProblem;
        for (int i = 0; i < RelayCount; ++i) {
            view.relays[i] = relays[i].view();
            view.relays[i].label = settings.labels[i];
        }
        return view;
    }
    [[nodiscard]] SavedRelays saved() const
    {
        SavedRelays saved;
        for (int i = 0; i < RelayCount; ++i)
            saved[i] = relays[i].view();
        return saved;
    }
    /// What the engine knows of the board's relays.
    [[nodiscard]] RelayStates known() const
    {
        RelayStates known{};
        for (int i = 0; i < RelayCount; ++i) {
            if (relays[i].view().known)
                known[i] = relays[i].view().on;
        }
        return known;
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
    int relay = 0;
    bool on = false;
    std::optional<std::chrono::milliseconds> pulse;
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
    for (const BoardSettings& settings : config.boards) {
        auto board = makeBoard(settings);
        const auto saved = loaded.boards.constFind(settings.name);
        for (int i = 0; saved != loaded.boards.cend() && i < RelayCount; ++i) {
            const RelayView& was = (*saved)[i];
            Relay& relay = board->relays[i];
            relay.restore(was, i + 1);
            // A pulse cut short by a restart ends with the relay off, and a fail-safe that
            // passed while the service was away has switched its relay off.
            const bool pulseCut = was.pulseUntil.has_value();
            const bool failsafePassed = was.failsafeAt && *was.failsafeAt <= now;
            if (relay.knownOn() && (pulseCut || failsafePassed))
                relay.set(false, Source::Timer, now);
            if (relay.knownOn() && settings.maxOn[i]) {
                // The saved time is only a wall clock's: one that was ahead when it was saved
                // (or is behind now) must not stretch the fail-safe past its length.
                const qint64 length = settings.maxOn[i]->count();
                const qint64 left =
                    was.failsafeAt ? std::clamp(now.msecsTo(*was.failsafeAt), qint64(0), length)
                                   : length;
                relay.setFailsafe(steadyNow + std::chrono::milliseconds(left), now.addMSecs(left));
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
    const Source source = origin.source;
    Q_UNUSED(lease);
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    return apply(*board, {Change{relay, on, std::nullopt}}, true, source);
}

Outcome StateEngine::toggleRelay(const QString& name, int relay, const Origin& origin)
{
    const Source source = origin.source;
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    return apply(*board, {Change{relay, !board->relays[relay - 1].knownOn(), std::nullopt}}, true,
                 source);
}

Outcome StateEngine::pulse(const QString& name, int relay, std::chrono::milliseconds length,
                           const Origin& origin)
{
    const Source source = origin.source;
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    if (length < 0ms || length > MaxPulse)
        return {Outcome::BadRequest, QStringLiteral("a pulse lasts 1 ms to 24 h")};
    if (length == 0ms)
        length = board->settings.pulseDefault;
    return apply(*board, {Change{relay, true, length}}, true, source);
}

Outcome StateEngine::setPattern(const QString& name, const QList<int>& on, const QList<int>& off,
                                const Origin& origin)
{
    const Source source = origin.source;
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
        changes.push_back({relay, false, std::nullopt});
    for (int relay : on)
        changes.push_back({relay, true, std::nullopt});
    return apply(*board, changes, changes.size() == 1, source);
}

Outcome StateEngine::setAll(const QString& name, bool on, const Origin& origin)
{
    const Source source = origin.source;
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
        changes.push_back({relay, on, std::nullopt});
    return apply(*board, changes, true, source);
}

Outcome StateEngine::cycle(const QString& name, int relay, std::chrono::milliseconds length,
                           const Origin& origin)
{
    Q_UNUSED(name);
    Q_UNUSED(relay);
    Q_UNUSED(length);
    Q_UNUSED(origin);
    return {Outcome::BadRequest, QStringLiteral("not yet")};
}

void StateEngine::failSafeOff(const QString& name, const QList<int>& relays, const Origin& origin)
{
    Q_UNUSED(name);
    Q_UNUSED(relays);
    Q_UNUSED(origin);
}

QList<HistoryEntry> StateEngine::history(const QString& name, std::optional<int> relay,
                                         int limit) const
{
    Q_UNUSED(name);
    Q_UNUSED(relay);
    Q_UNUSED(limit);
    return {};
}

Outcome StateEngine::apply(Board& board, const std::vector<Change>& requested, bool resend,
                           Source source)
{
    const QDateTime wallNow = clock_.wall();
    const Instant now = clock_.steady();
    RelayStates target{};
    std::array<std::optional<std::chrono::milliseconds>, RelayCount> pulses{};
    for (const Change& change : requested) {
        target[change.relay - 1] = change.on;
        pulses[change.relay - 1] = change.pulse;
    }
    const Plan plan = planCommands(board.known(), target, board.interlocks(), resend, source);

    for (int i = 0; i < RelayCount; ++i) {
        if (!plan.targets[i])
            continue;
        Relay& relay = board.relays[i];
        const bool wasOn = relay.knownOn();
        relay.set(*plan.targets[i], source, wallNow);
        relay.clearPulse();
        if (pulses[i])
            relay.setPulse(now + *pulses[i], wallNow.addMSecs(pulses[i]->count()));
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
            offs.push_back({relay, false, std::nullopt});
    }
    if (!offs.empty())
        apply(board, offs, false, Source::Policy);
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
        // Never ahead of the partners' "off" queued just before it.
        command.afterWaiting = command.kind == WireCommand::Kind::Relay && command.on &&
                               board.settings.interlockOf(command.relay) != nullptr;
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
    QList<WireCommand> commands;
    switch (board.settings.onConnect) {
    case OnConnect::Off:
        commands.append({WireCommand::Kind::All, 0, false, Source::Policy});
        for (Relay& relay : board.relays) {
            relay.set(false, Source::Policy, wallNow);
            relay.clearPulse();
            relay.clearFailsafe();
        }
        break;
    case OnConnect::Leave:
        for (Relay& relay : board.relays)
            relay.forget();
        break;
    case OnConnect::On:
    case OnConnect::Restore: {
        // The board may have lost power, or kept it: every known state goes out again, and
        // as nothing is known of the board itself, no command may touch a relay on its way
        // to another.
        const Plan plan =
            planCommands(RelayStates{}, board.known(), board.interlocks(), true, Source::Policy);
        for (int i = 0; i < RelayCount; ++i) {
            // An unknown partner of an interlocked relay that is on was switched off first.
            if (plan.targets[i] && !board.relays[i].view().known)
                board.relays[i].set(*plan.targets[i], Source::Policy, wallNow);
        }
        commands = plan.commands;
        break;
    }
    }
    requestSave();
    send(board, commands);
    for (int i = 0; i < RelayCount; ++i)
        emitRelay(board, i);
}

void StateEngine::runTimers()
{
    const Instant now = clock_.steady();
    for (auto& board : boards_) {
        std::vector<Change> ends;
        for (int i = 0; i < RelayCount; ++i) {
            const Relay& relay = board->relays[i];
            const bool pulseDone = relay.pulseEnd() && *relay.pulseEnd() <= now;
            const bool failsafeDone = relay.failsafeEnd() && *relay.failsafeEnd() <= now;
            if (pulseDone || failsafeDone) {
                if (failsafeDone && !pulseDone)
                    qCWarning(lcEngine).noquote()
                        << QStringLiteral("%1: relay %2 reached its max-on time")
                               .arg(board->settings.name)
                               .arg(i + 1);
                ends.push_back({i + 1, false, std::nullopt});
            }
        }
        // Recorded even while the link is down, so that a restore never puts them back on.
        // Sent even where the relay is not known to be on (a "leave" connect forgot it).
        if (!ends.empty())
            apply(*board, ends, true, Source::Timer);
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
        for (const Relay& relay : board->relays) {
            consider(relay.pulseEnd());
            consider(relay.failsafeEnd());
        }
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
        boards.insert(board->settings.name, board->saved());
    saver_->submit(++sequence_, store_->fileName(), boards);
    return sequence_;
}

} // namespace quenvor::service
