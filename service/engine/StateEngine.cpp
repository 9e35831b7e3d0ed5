#include "StateEngine.h"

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
    std::array<RelayView, RelayCount> relays{};
    std::array<std::optional<Instant>, RelayCount> pulseEnd{};
    std::array<std::optional<Instant>, RelayCount> failsafeEnd{};
    std::optional<Instant> retryAt;

    [[nodiscard]] BoardView view() const
    {
        BoardView view;
        view.name = settings.name;
        view.port = settings.port;
        view.link = link;
        view.reason = reason;
        view.relays = relays;
        for (int i = 0; i < RelayCount; ++i)
            view.relays[i].label = settings.labels[i];
        return view;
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
        board->relays[i].relay = i + 1;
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
    for (const BoardSettings& settings : config.boards) {
        auto board = makeBoard(settings);
        if (auto saved = loaded.boards.constFind(settings.name); saved != loaded.boards.cend())
            board->relays = *saved;
        for (int i = 0; i < RelayCount; ++i) {
            RelayView& relay = board->relays[i];
            relay.relay = i + 1;
            // A pulse cut short by a restart ends with the relay off, and a fail-safe that
            // passed while the service was away has switched its relay off.
            const bool pulseCut = relay.pulseUntil.has_value();
            const bool failsafePassed = relay.failsafeAt && *relay.failsafeAt <= now;
            if (relay.known && relay.on && (pulseCut || failsafePassed)) {
                relay.on = false;
                relay.since = now;
                relay.source = Source::Timer;
                relay.failsafeAt.reset();
            }
            relay.pulseUntil.reset();
            if (relay.known && relay.on && settings.maxOn[i]) {
                const qint64 left = relay.failsafeAt ? now.msecsTo(*relay.failsafeAt)
                                                     : qint64(settings.maxOn[i]->count());
                board->failsafeEnd[i] = clock_.steady() + std::chrono::milliseconds(left);
                relay.failsafeAt = now.addMSecs(left);
            } else {
                relay.failsafeAt.reset();
            }
        }
        boards_.push_back(std::move(board));
    }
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
    const QDateTime now = clock_.wall();
    for (const BoardSettings& settings : config.boards) {
        auto it = std::find_if(boards_.begin(), boards_.end(), [&](const auto& board) {
            return board && board->settings.name == settings.name;
        });
        if (it != boards_.end() && (*it)->settings.port == settings.port) {
            Board& board = **it;
            board.settings = settings;
            for (int i = 0; i < RelayCount; ++i) {
                RelayView& relay = board.relays[i];
                if (!(relay.known && relay.on) || !settings.maxOn[i]) {
                    board.failsafeEnd[i].reset();
                    relay.failsafeAt.reset();
                } else if (!board.failsafeEnd[i]) {
                    board.failsafeEnd[i] = clock_.steady() + *settings.maxOn[i];
                    relay.failsafeAt = now.addMSecs(settings.maxOn[i]->count());
                }
            }
            kept.push_back(std::move(*it));
            continue;
        }
        auto board = makeBoard(settings);
        if (it != boards_.end()) {
            // The same board on another port: its relays are as they were, the line is new.
            board->relays = (*it)->relays;
            (*it)->queue->setWire(nullptr);
            (*it)->wire->close();
        }
        toOpen.push_back(board.get());
        kept.push_back(std::move(board));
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

Outcome StateEngine::setRelay(const QString& name, int relay, bool on, Source source)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    return apply(*board, {Change{relay, on, std::nullopt}}, false, false, source);
}

Outcome StateEngine::toggleRelay(const QString& name, int relay, Source source)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    const RelayView& now = board->relays[relay - 1];
    return apply(*board, {Change{relay, !(now.known && now.on), std::nullopt}}, false, false,
                 source);
}

Outcome StateEngine::pulse(const QString& name, int relay, std::chrono::milliseconds length,
                           Source source)
{
    Board* board = nullptr;
    if (Outcome outcome = check(name, relay, board); !outcome.ok())
        return outcome;
    if (length < 0ms || length > MaxPulse)
        return {Outcome::BadRequest, QStringLiteral("a pulse lasts 1 ms to 24 h")};
    if (length == 0ms)
        length = board->settings.pulseDefault;
    return apply(*board, {Change{relay, true, length}}, false, false, source);
}

Outcome StateEngine::setPattern(const QString& name, const QList<int>& on, const QList<int>& off,
                                Source source)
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
        changes.push_back({relay, false, std::nullopt});
    for (int relay : on)
        changes.push_back({relay, true, std::nullopt});
    return apply(*board, changes, false, false, source);
}

Outcome StateEngine::setAll(const QString& name, bool on, Source source)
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
        changes.push_back({relay, on, std::nullopt});
    return apply(*board, changes, true, on, source);
}

namespace {

/// The fewest commands that take the board from `current` to `target`. Relays without a target
/// keep their state, so an all-command is only used where every such relay already has the
/// state it sets. Offs go before ons, so an interlock never has two relays on, even for a moment.
QList<WireCommand> plan(const std::array<RelayView, RelayCount>& current,
                        const std::array<std::optional<bool>, RelayCount>& target, bool interlocked,
                        bool resend, Source source)
{
    QList<WireCommand> singles;
    for (bool pass : {false, true}) {
        for (int i = 0; i < RelayCount; ++i) {
            if (!target[i] || *target[i] != pass)
                continue;
            const bool already = current[i].known && current[i].on == *target[i];
            if (resend || !already)
                singles.append({WireCommand::Kind::Relay, i + 1, pass, source});
        }
    }
    auto costOf = [](const QList<WireCommand>& commands) {
        qsizetype bytes = 0;
        for (const WireCommand& command : commands)
            bytes += command.bytes().size();
        return bytes;
    };
    QList<WireCommand> best = singles;
    // An all-on would put interlocked relays on together for a moment.
    // A named list: the arrays behind the two braced lists would end with the full expression.
    const QList<bool> allChoices = interlocked ? QList<bool>{false} : QList<bool>{false, true};
    for (const bool all : allChoices) {
        bool usable = true;
        QList<WireCommand> commands{{WireCommand::Kind::All, 0, all, source}};
        for (int i = 0; i < RelayCount && usable; ++i) {
            const bool wanted = target[i] ? *target[i] : current[i].on;
            if (!target[i] && !(current[i].known && current[i].on == all))
                usable = false;
            else if (wanted != all)
                commands.append({WireCommand::Kind::Relay, i + 1, wanted, source});
        }
        if (usable && costOf(commands) < costOf(best))
            best = commands;
    }
    return best;
}

} // namespace

Outcome StateEngine::apply(Board& board, const std::vector<Change>& requested, bool allCommand,
                           bool allOn, Source source)
{
    const QDateTime wallNow = clock_.wall();
    const Instant now = clock_.steady();
    std::vector<Change> changes;
    // Switching on one relay of an interlock switches the others off first.
    for (const Change& change : requested) {
        if (!change.on)
            continue;
        if (const Interlock* interlock = board.settings.interlockOf(change.relay)) {
            for (int other : interlock->relays) {
                const bool named = std::any_of(requested.cbegin(), requested.cend(),
                                               [&](const Change& c) { return c.relay == other; });
                const RelayView& state = board.relays[other - 1];
                if (other != change.relay && !named && !(state.known && !state.on))
                    changes.push_back({other, false, std::nullopt});
            }
        }
    }
    changes.insert(changes.end(), requested.cbegin(), requested.cend());

    std::array<std::optional<bool>, RelayCount> target{};
    for (const Change& change : changes)
        target[change.relay - 1] = change.on;
    QList<WireCommand> commands;
    if (allCommand) {
        commands.append({WireCommand::Kind::All, 0, allOn, source});
    } else {
        // A single relay's command is always sent: it also repairs a board that lost power.
        commands = plan(board.relays, target, !board.settings.interlocks.isEmpty(),
                        requested.size() == 1, source);
    }

    for (const Change& change : changes) {
        const int i = change.relay - 1;
        RelayView& relay = board.relays[i];
        const bool wasOn = relay.known && relay.on;
        relay.on = change.on;
        relay.known = true;
        relay.since = wallNow;
        relay.source = source;
        board.pulseEnd[i].reset();
        relay.pulseUntil.reset();
        if (change.pulse) {
            board.pulseEnd[i] = now + *change.pulse;
            relay.pulseUntil = wallNow.addMSecs(change.pulse->count());
        }
        // The fail-safe counts from the moment the relay went on; repeating "on" does not
        // put it off.
        if (!change.on || !board.settings.maxOn[i]) {
            board.failsafeEnd[i].reset();
            relay.failsafeAt.reset();
        } else if (!wasOn || !board.failsafeEnd[i]) {
            board.failsafeEnd[i] = now + *board.settings.maxOn[i];
            relay.failsafeAt = wallNow.addMSecs(board.settings.maxOn[i]->count());
        }
    }
    // The wire does not wait for the disk: a change sent but not yet saved was never
    // acknowledged, and a restart's policy puts the board back to what was saved.
    if (board.link == LinkState::Open)
        send(board, commands);
    for (const Change& change : changes) {
        RelayView view = board.relays[change.relay - 1];
        view.label = board.settings.labels[change.relay - 1];
        emit relayChanged(board.settings.name, view);
    }
    const quint64 sequence = requestSave();
    wake();
    return {Outcome::Ok, QString(), sequence};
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
        const LinkState link = board.wire->missing() ? LinkState::Lost : LinkState::Failed;
        // Still unusable after a loss (a stale node lingers until its last holder lets go):
        // why it went is the more useful reason, and it stays "lost" until it opens again.
        if (board.link != LinkState::Lost || board.reason.isEmpty())
            setLink(board, link, board.wire->reason());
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
        for (int i = 0; i < RelayCount; ++i) {
            RelayView& relay = board.relays[i];
            relay.on = false;
            relay.known = true;
            relay.since = wallNow;
            relay.source = Source::Policy;
            relay.pulseUntil.reset();
            relay.failsafeAt.reset();
            board.pulseEnd[i].reset();
            board.failsafeEnd[i].reset();
        }
        break;
    case OnConnect::Leave:
        for (int i = 0; i < RelayCount; ++i) {
            board.relays[i] = RelayView{};
            board.relays[i].relay = i + 1;
            board.pulseEnd[i].reset();
            board.failsafeEnd[i].reset();
        }
        break;
    case OnConnect::Restore: {
        // The board may have lost power: every known state goes out again.
        std::array<std::optional<bool>, RelayCount> target{};
        std::array<RelayView, RelayCount> unknown{};
        for (int i = 0; i < RelayCount; ++i) {
            if (board.relays[i].known)
                target[i] = board.relays[i].on;
        }
        commands =
            plan(unknown, target, !board.settings.interlocks.isEmpty(), true, Source::Policy);
        break;
    }
    }
    requestSave();
    send(board, commands);
    for (int i = 0; i < RelayCount; ++i) {
        RelayView view = board.relays[i];
        view.label = board.settings.labels[i];
        emit relayChanged(board.settings.name, view);
    }
}

void StateEngine::runTimers()
{
    const Instant now = clock_.steady();
    for (auto& board : boards_) {
        std::vector<Change> ends;
        for (int i = 0; i < RelayCount; ++i) {
            const bool pulseDone = board->pulseEnd[i] && *board->pulseEnd[i] <= now;
            const bool failsafeDone = board->failsafeEnd[i] && *board->failsafeEnd[i] <= now;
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
        if (!ends.empty())
            apply(*board, ends, false, false, Source::Timer);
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
            consider(board->pulseEnd[i]);
            consider(board->failsafeEnd[i]);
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
        boards.insert(board->settings.name, board->relays);
    saver_->submit(++sequence_, store_->fileName(), boards);
    return sequence_;
}

} // namespace quenvor::service
