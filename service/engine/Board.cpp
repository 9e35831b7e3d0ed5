#include "Board.h"

#include "LineQueue.h"
#include "Planner.h"

#include <QLoggingCategory>

#include <algorithm>
#include <limits>

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

namespace quenvor::service {

namespace {

using Instant = Clock::Instant;
using namespace std::chrono_literals;

// A board that is absent or unusable is tried again this often, besides whenever its path
// changes.
constexpr Instant RetryInterval = std::chrono::seconds(5);
// How long a board has to answer a read, besides the line's time for it. Asked twice.
constexpr Instant AnswerTime = std::chrono::milliseconds(500);
constexpr int ReadAttempts = 2;
// More than any answer of any type: what a babbling device sends beyond it is garbage.
constexpr qsizetype LongestAnswer = 1024;
// A poll waits this long after the last command has left, so that its answer has come.
constexpr Instant QuietTime = std::chrono::milliseconds(100);

} // namespace

Board::Board(const BoardSettings& settings, Clock& clock, Owner& owner)
    : settings_(settings), clock_(clock), owner_(owner), queue_(std::make_unique<LineQueue>(clock))
{
    for (int i = 0; i < MaxRelays; ++i)
        relays_[i].restore(RelayView{}, i + 1);
    makeFrames();
    connect(queue_.get(), &LineQueue::written, this, &Board::written);
    connect(queue_.get(), &LineQueue::wakeNeeded, this, [this] { owner_.wake(); });
}

Board::~Board() = default;

void Board::makeFrames()
{
    const BoardType& type = settings_.boardType();
    frames_.reset();
    // Today's board keeps its own encoding, byte for byte.
    if (type.family != BoardFamily::Standard)
        frames_ = makeBoardFrames(type, settings_.relayCount(), settings_.address);
    queue_->setBaud(settings_.framing().baud ? settings_.framing().baud : LineQueue::BaudRate);
}

BoardView Board::view() const
{
    BoardView view;
    view.name = settings_.name;
    view.port = settings_.port;
    view.pulseDefault = settings_.pulseDefault;
    view.cycleDefault = settings_.cycleDefault;
    view.link = link_;
    view.reason = reason_;
    view.adapter = adapter_;
    view.interlocks = settings_.interlocks;
    view.allOnAllowed = settings_.interlocks.isEmpty();
    view.relays.reserve(relayCount());
    for (int i = 0; i < relayCount(); ++i) {
        RelayView& relay = view.relays.emplace_back(relays_[i].view());
        relay.label = settings_.labels[i];
        relay.inverted = settings_.invert[i];
    }
    return view;
}

SavedRelays Board::saved(const QByteArray& boot) const
{
    SavedRelays saved;
    saved.count = relayCount();
    for (int i = 0; i < saved.count; ++i) {
        const Relay& relay = relays_[i];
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

RelayStates Board::known() const
{
    RelayStates known{};
    for (int i = 0; i < relayCount(); ++i)
        known[i] = relays_[i].state();
    return known;
}

QList<int> Board::partners(int relay) const
{
    const Interlock* interlock = settings_.interlockOf(relay);
    if (!interlock)
        return {};
    QList<int> others = interlock->relays;
    others.removeAll(relay);
    return others;
}

std::chrono::milliseconds Board::gapOf(int relay) const
{
    const Interlock* interlock = settings_.interlockOf(relay);
    return interlock ? interlock->gap : 0ms;
}

QList<QList<int>> Board::interlocks() const
{
    QList<QList<int>> groups;
    for (const Interlock& interlock : settings_.interlocks)
        groups << interlock.relays;
    return groups;
}

void Board::armFailsafe(int i, Instant now, const QDateTime& wallNow)
{
    // Counting from now unless one runs already and ends no later than a fresh one would.
    Relay& relay = relays_[i];
    const auto& maxOn = settings_.maxOn[i];
    if (!relay.knownOn() || !maxOn) {
        relay.clearFailsafe();
    } else if (!relay.failsafeEnd() || *relay.failsafeEnd() > now + *maxOn) {
        relay.setFailsafe(now + *maxOn, wallNow.addMSecs(maxOn->count()));
    }
}

void Board::restore(const SavedRelays& saved, std::chrono::milliseconds longestCycle)
{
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
    for (int i = 0; i < relayCount(); ++i) {
        const SavedRelay& was = saved[i];
        Relay& relay = relays_[i];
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
            owner_.record(settings_.name, i, true, false, ended, now);
            relay.set(false, ended, now);
            relay.owe(false);
        }
        if (relay.knownOn() && settings_.maxOn[i]) {
            // The saved time is only a wall clock's: one that was ahead when it was saved
            // (or is behind now) must not stretch the fail-safe past its length.
            const qint64 length = settings_.maxOn[i]->count();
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
                       was.cycleLength.value_or(longestCycle).count()));
            relay.setCycle(steadyNow + left, now.addMSecs(left.count()), left);
        }
    }
}

void Board::recall(const std::deque<HistoryEntry>& oldestFirst)
{
    // The state file keeps when and by which source, the history the rest of the record.
    for (auto it = oldestFirst.crbegin(); it != oldestFirst.crend(); ++it) {
        if (it->board == settings_.name && it->relay >= 1 && it->relay <= relayCount())
            relays_[it->relay - 1].recall(*it);
    }
}

bool Board::reconfigure(const BoardSettings& settings)
{
    const QDateTime wallNow = clock_.wall();
    const Instant now = clock_.steady();
    // The same board keeps its relays whole, deadlines included, on its port or another. A new
    // type or framing is a new line too.
    const bool moved = settings_.port != settings.port || settings_.type != settings.type ||
                       settings_.relays != settings.relays ||
                       settings_.address != settings.address || settings_.id != settings.id ||
                       !(settings_.framing() == settings.framing());
    for (int i = 0; i < relayCount(); ++i) {
        // Rewired: the coil is where it was, so the load may now be either way.
        if (settings_.invert[i] != settings.invert[i] && relays_[i].view().known) {
            qCWarning(lcEngine).noquote()
                << QStringLiteral("%1: relay %2 is now %3; its state is unknown until it is "
                                  "switched")
                       .arg(settings.name)
                       .arg(i + 1)
                       .arg(settings.invert[i] ? QStringLiteral("inverted")
                                               : QStringLiteral("no longer inverted"));
            relays_[i].forget();
            relays_[i].clearHeld();
        }
    }
    settings_ = settings;
    makeFrames();
    // Relays the board no longer has keep nothing that could come due.
    for (int i = relayCount(); i < MaxRelays; ++i) {
        relays_[i] = Relay{};
        relays_[i].restore(RelayView{}, i + 1);
    }
    for (int i = 0; i < relayCount(); ++i)
        armFailsafe(i, now, wallNow);
    if (moved) {
        close();
        line_.reset();
        link_ = LinkState::Lost;
        reason_.clear();
    }
    return moved;
}

bool Board::setAdapterStatus(const AdapterStatus& status)
{
    if (adapter_ == status)
        return false;
    adapter_ = status;
    return true;
}

quint64 Board::apply(const std::vector<RelayChange>& requested, bool resend, const Origin& origin)
{
    const QDateTime wallNow = clock_.wall();
    const Instant now = clock_.steady();
    RelayStates target{};
    std::array<const RelayChange*, MaxRelays> changes{};
    for (const RelayChange& change : requested) {
        // A relay the board does not have (kept from a larger one) is never sent.
        if (change.relay > relayCount())
            continue;
        target[change.relay - 1] = change.on;
        changes[change.relay - 1] = &change;
    }
    const Plan plan = planCommands(known(), target, interlocks(), settings_.invert, resend,
                                   origin.source, frames_.get());

    for (int i = 0; i < relayCount(); ++i) {
        if (plan.targets[i] != true)
            continue;
        // A partner's power cycle must not end by switching this one off again.
        for (int partner : partners(i + 1))
            relays_[partner - 1].clearCycle();
    }
    for (int i = 0; i < relayCount(); ++i) {
        if (!plan.targets[i])
            continue;
        Relay& relay = relays_[i];
        const bool wasOn = relay.knownOn();
        const std::optional<bool> was = relay.state();
        owner_.record(settings_.name, i, was, *plan.targets[i], origin, wallNow);
        relay.set(*plan.targets[i], origin, wallNow);
        // Only a timer or a fail-safe changes a relay while the link is down; a "leave" connect
        // must not forget it.
        if (link_ == LinkState::Open)
            relay.clearOwed();
        else
            relay.owe(*plan.targets[i]);
        // Whatever ran on this relay is over: any command, a partner's interlock included,
        // takes the place of a pulse, a cycle or a lease.
        relay.clearPulse();
        relay.clearCycle();
        relay.clearLease();
        if (const RelayChange* change = changes[i]) {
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
        armFailsafe(i, now, wallNow);
    }
    // The line does not wait for the disk: a change sent but not yet saved was never
    // acknowledged, and a restart's policy puts the board back to what was saved.
    if (link_ == LinkState::Open)
        send(plan.commands);
    for (int i = 0; i < relayCount(); ++i) {
        if (plan.targets[i])
            emitRelay(i);
    }
    const quint64 sequence = owner_.requestSave();
    owner_.wake();
    return sequence;
}

void Board::settleInterlocks()
{
    // An interlock added to relays that are on together (or a state saved before it) leaves
    // them all off: which one should stay on is not for the service to guess.
    std::vector<RelayChange> offs;
    for (const Interlock& interlock : settings_.interlocks) {
        QList<int> on;
        for (int relay : interlock.relays) {
            if (relays_[relay - 1].knownOn())
                on << relay;
        }
        if (on.size() < 2)
            continue;
        QStringList numbers;
        for (int relay : std::as_const(on))
            numbers << QString::number(relay);
        qCWarning(lcEngine).noquote()
            << QStringLiteral("%1: relays %2 are interlocked (%3) but were on together; all "
                              "switched off")
                   .arg(settings_.name, numbers.join(QStringLiteral(", ")), interlock.name);
        for (int relay : on)
            offs.push_back({relay, false});
    }
    if (!offs.empty())
        apply(offs, false, Origin(Source::Policy, QStringLiteral("interlock")));
}

void Board::emitRelay(int i)
{
    RelayView view = relays_[i].view();
    view.label = settings_.labels[i];
    emit relayChanged(settings_.name, view);
}

void Board::written(const LineCommand& command)
{
    // A board that answers every command confirms each before the next leaves.
    if (frames_ && frames_->type().answersCommands) {
        const QByteArray sent = command.bytes();
        confirming_ = Confirming{
            command, sent, {}, 0, queue_->busyUntil() + queue_->lineTime(sent.size()) + AnswerTime};
        queue_->setHeld(true);
        owner_.wake();
    }
    const QString bytes =
        command.frames ? hexBytes(command.bytes()) : QString::fromLatin1(command.bytes());
    qCInfo(lcEngine).noquote() << QStringLiteral("%1: sent %2 (%3)")
                                      .arg(settings_.name, bytes, sourceName(command.source));
    emit commandSent(settings_.name, command.bytes());
    // An interlock's gap counts from the moment a partner's "off" has left the line.
    const Instant done = queue_->busyUntil();
    for (int i = 0; i < relayCount(); ++i) {
        const bool setsRelay = command.kind == LineCommand::Kind::All || command.relay == i + 1;
        if (setsRelay && command.on == settings_.invert[i])
            relays_[i].setOffDone(done);
    }
}

void Board::send(QList<LineCommand> commands)
{
    for (LineCommand& command : commands) {
        if (command.kind == LineCommand::Kind::All) {
            // Whatever was held back is superseded: the all-command sets those relays too.
            for (Relay& relay : relays_)
                relay.clearHeld();
        } else {
            const int i = command.relay - 1;
            relays_[i].clearHeld();
            const bool interlocked = settings_.interlockOf(command.relay) != nullptr;
            const bool on = command.on != settings_.invert[i];
            // Never ahead of the partners' "off" queued just before it, nor inside their gap:
            // the "on" is held here, where a reversal can still take it back unsent.
            command.afterWaiting = on && interlocked;
            if (command.afterWaiting && gapOf(command.relay) > 0ms) {
                relays_[i].hold(clock_.steady(), command.source);
                continue;
            }
        }
        emit commandQueued(settings_.name, command.bytes());
        queue_->push(command);
    }
    // Now that the partners' "off" is queued: what is held is due a gap after it has left.
    releaseHeld(clock_.steady());
}

void Board::releaseHeld(Instant now)
{
    for (int i = 0; i < relayCount(); ++i) {
        Relay& relay = relays_[i];
        if (!relay.heldUntil() || *relay.heldUntil() > now)
            continue;
        const Instant gap = gapOf(i + 1);
        Instant due = now;
        for (int partner : partners(i + 1)) {
            const std::optional<Instant> offDone = relays_[partner - 1].offDone();
            if (queue_->waitingFor(partner)) {
                // Its "off" has not left yet: the gap counts from when it has.
                due = std::max(due, now + queue_->backlog() + gap);
            } else if (offDone) {
                due = std::max(due, *offDone + gap);
            }
        }
        if (due > now) {
            relay.holdUntil(due);
            continue;
        }
        relay.clearHeld();
        // A pulse lasts its length on the line: it starts when its "on" leaves, not before.
        if (const auto end = relay.pulseEnd(); end && relay.view().pulseUntil) {
            const Instant held = now - relay.heldSince();
            const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(held);
            relay.setPulse(*end + held, relay.view().pulseUntil->addMSecs(heldMs.count()));
            emitRelay(i);
        }
        LineCommand command{LineCommand::Kind::Relay, i + 1, !settings_.invert[i],
                            relay.heldSource(),       false, frames_.get()};
        command.afterWaiting = true;
        emit commandQueued(settings_.name, command.bytes());
        queue_->push(command);
    }
}

void Board::open()
{
    retryAt_.reset();
    if (!line_) {
        line_ = owner_.makeLine(settings_);
        connect(line_.get(), &Line::lost, this, [this](const QString& reason) { lose(reason); });
        connect(line_.get(), &Line::deviceMayBeBack, this, [this] {
            if (link_ != LinkState::Open && !reading_)
                open();
        });
        connect(line_.get(), &Line::received, this, &Board::received);
        connect(line_.get(), &Line::turnTaken, this, &Board::turnTaken);
        line_->watch(settings_.port);
    }
    const BoardLine framing = settings_.framing();
    if (framing.baud)
        line_->setFraming(framing.baud, framing.parity);
    if (!line_->open(settings_.port)) {
        // Still unusable after a loss (a stale node lingers until its last holder lets go):
        // why it went is the more useful reason, and it stays "lost" until it opens again.
        // Otherwise (absent or unusable since the start) it has failed, and is watched and
        // tried again all the same.
        if (link_ != LinkState::Lost || reason_.isEmpty())
            setLink(LinkState::Failed, line_->reason());
        retryAt_ = clock_.steady() + RetryInterval;
        owner_.wake();
        return;
    }
    // A board that must be the one configured says its id before anything is sent to it.
    if (frames_ && !settings_.id.isEmpty() && !frames_->idRequest().isEmpty()) {
        reading_ = Reading{};
        reading_->id = true;
        writeReadRequest();
        return;
    }
    startReading();
}

void Board::startReading()
{
    // A board that can say its state is asked first: the policy then starts from what it says.
    if (frames_ && frames_->type().readsBack) {
        reading_ = Reading{};
        writeReadRequest();
        return;
    }
    reading_.reset();
    queue_->setLine(line_.get());
    setLink(LinkState::Open, QString());
    applyPolicy();
}

bool Board::identified(const BoardId& id)
{
    if (id.id == settings_.id)
        return true;
    // Another board on this port: nothing of this one's may reach it. Asked again later, as the
    // right one may be plugged in.
    reading_.reset();
    line_->close();
    setLink(LinkState::Failed, QStringLiteral("the board on %1 says id %2, not %3")
                                   .arg(settings_.port, id.id, settings_.id));
    retryAt_ = clock_.steady() + RetryInterval;
    owner_.wake();
    return false;
}

void Board::writeReadRequest()
{
    const QByteArray request =
        reading_->id ? frames_->idRequest() : frames_->readRequests().value(reading_->step);
    reading_->answer.clear();
    reading_->deadline = clock_.steady() + queue_->lineTime(request.size() + 16) + AnswerTime;
    line_->write(request);
    owner_.wake();
}

void Board::turnTaken()
{
    // The time to answer counts from when the request left, not from its wait on a shared bus.
    const Instant now = clock_.steady();
    if (reading_) {
        const QByteArray request = frames_->readRequests().value(reading_->step);
        reading_->deadline = now + queue_->lineTime(request.size() + 16) + AnswerTime;
    } else if (confirming_) {
        confirming_->deadline =
            now + queue_->lineTime(confirming_->command.size()) * 2 + AnswerTime;
    }
    owner_.wake();
}

void Board::checkConfirming(Instant now)
{
    if (!confirming_ || confirming_->deadline > now || line_->waitingForTurn())
        return;
    if (++confirming_->attempt < ReadAttempts) {
        // Sent again as it was: setting a relay twice to the same state moves nothing.
        confirming_->answer.clear();
        confirming_->deadline =
            now + queue_->lineTime(confirming_->command.size()) * 2 + AnswerTime;
        line_->write(confirming_->command);
        owner_.wake();
        return;
    }
    const QString why = frames_->checkAnswer(confirming_->command, confirming_->answer);
    confirming_.reset();
    lose(why.isEmpty() ? QStringLiteral("no answer from the board") : why);
}

void Board::confirmed(const LineCommand& command)
{
    for (int i = 0; i < relayCount(); ++i) {
        if (command.kind != LineCommand::Kind::All && command.relay != i + 1)
            continue;
        // Only while nothing newer for it waits: that one is confirmed when it has been sent.
        const bool load = command.on != settings_.invert[i];
        const Relay& relay = relays_[i];
        const bool current =
            relay.state() == load && !queue_->waitingFor(i + 1) && !relay.heldUntil();
        if (relays_[i].setConfirmed(current))
            emitRelay(i);
    }
}

void Board::received(const QByteArray& bytes)
{
    if (confirming_) {
        confirming_->answer += bytes;
        if (confirming_->answer.size() > LongestAnswer ||
            !frames_->checkAnswer(confirming_->command, confirming_->answer).isEmpty())
            return; // more may come before the deadline
        const LineCommand command = confirming_->sent;
        confirming_.reset();
        confirmed(command);
        line_->release();
        queue_->setHeld(false);
        owner_.wake();
        return;
    }
    // Answers to commands are not read yet; only a read at connect waits for bytes.
    if (!reading_)
        return;
    reading_->answer += bytes;
    if (reading_->answer.size() > LongestAnswer)
        return;
    if (reading_->id) {
        const BoardId id = frames_->parseId(reading_->answer);
        if (!id.ok())
            return; // more may come before the deadline
        if (identified(id))
            startReading();
        return;
    }
    const BoardReading reading = frames_->parseRead(reading_->step, reading_->answer);
    if (!reading.ok())
        return; // more may come before the deadline
    reading_->on |= reading.on;
    if (++reading_->step < frames_->readRequests().size()) {
        reading_->attempt = 0;
        writeReadRequest();
        return;
    }
    readingDone();
}

void Board::checkReading(Instant now)
{
    if (!reading_ || reading_->deadline > now || line_->waitingForTurn())
        return;
    if (++reading_->attempt < ReadAttempts) {
        writeReadRequest();
        return;
    }
    const QString why = reading_->id ? frames_->parseId(reading_->answer).reason
                                     : frames_->parseRead(reading_->step, reading_->answer).reason;
    const bool polled = reading_->poll;
    reading_.reset();
    if (polled) {
        // The board stopped answering: lost, and read again before it counts as back.
        lose(why.isEmpty() ? QStringLiteral("no answer from the board") : why);
        return;
    }
    line_->close();
    setLink(LinkState::Lost, why.isEmpty() ? QStringLiteral("no answer from the board") : why);
    retryAt_ = now + RetryInterval;
    owner_.wake();
}

void Board::poll(Instant now)
{
    if (link_ != LinkState::Open || reading_ || confirming_ || !nextPoll_ || *nextPoll_ > now)
        return;
    // Not while commands wait (an "on" held for its interlock's gap too: the board would be
    // read as having switched it off), nor before the answers to the last one have come.
    const Instant quietFrom = queue_->busyUntil() + QuietTime;
    const bool held = std::any_of(relays_.cbegin(), relays_.cend(),
                                  [](const Relay& relay) { return relay.heldUntil().has_value(); });
    if (queue_->waiting() > 0 || held || quietFrom > now) {
        nextPoll_ = std::max(quietFrom, now + std::chrono::milliseconds(10));
        owner_.wake();
        return;
    }
    reading_ = Reading{};
    reading_->poll = true;
    queue_->setHeld(true);
    writeReadRequest();
}

void Board::readingDone()
{
    const QDateTime wallNow = clock_.wall();
    const Instant now = clock_.steady();
    const std::uint32_t on = reading_->on;
    const bool polled = reading_->poll;
    reading_.reset();
    line_->release();
    owner_.wake(); // another board on the bus may be due its turn
    nextPoll_.reset();
    if (settings_.poll)
        nextPoll_ = now + *settings_.poll;
    if (polled) {
        // What differs was changed at the board (its button, a power loss): taken, never fought.
        bool changed = false;
        for (int i = 0; i < relayCount(); ++i) {
            const bool state = (((on >> i) & 1) != 0) != settings_.invert[i];
            Relay& relay = relays_[i];
            if (relay.state() == state) {
                if (relay.setConfirmed(true))
                    emitRelay(i);
                continue;
            }
            qCInfo(lcEngine).noquote()
                << QStringLiteral("%1: relay %2 was switched %3 at the board")
                       .arg(settings_.name)
                       .arg(i + 1)
                       .arg(state ? QStringLiteral("on") : QStringLiteral("off"));
            owner_.record(settings_.name, i, relay.state(), state, Origin(Source::Board), wallNow);
            relay.set(state, Source::Board, wallNow);
            relay.setConfirmed(true);
            armFailsafe(i, now, wallNow);
            emitRelay(i);
            changed = true;
        }
        if (changed)
            owner_.requestSave();
        queue_->setHeld(false);
        owner_.wake();
        return;
    }
    RelayStates read{};
    for (int i = 0; i < relayCount(); ++i) {
        // The board tells its coils; an inverted relay's load is on when its coil is off.
        read[i] = (((on >> i) & 1) != 0) != settings_.invert[i];
    }
    queue_->setLine(line_.get());
    setLink(LinkState::Open, QString());
    applyPolicy(read);
}

void Board::close()
{
    reading_.reset();
    confirming_.reset();
    nextPoll_.reset();
    queue_->setHeld(false);
    queue_->setLine(nullptr);
    if (line_)
        line_->close();
}

void Board::serviceQueue()
{
    queue_->service();
}

void Board::lose(QString reason)
{
    // By value: the reason may belong to the line that close() destroys.
    reading_.reset();
    confirming_.reset();
    nextPoll_.reset();
    queue_->setHeld(false);
    queue_->setLine(nullptr);
    // The policy sends what is due again when the line is back.
    for (Relay& relay : relays_)
        relay.clearHeld();
    line_->close();
    setLink(LinkState::Lost, reason);
    // The device may already be back (a quick replug), or come back without an event here.
    retryAt_ = clock_.steady() + RetryInterval;
    if (line_)
        open();
}

void Board::setLink(LinkState link, const QString& reason)
{
    if (link_ == link && reason_ == reason)
        return;
    link_ = link;
    reason_ = reason;
    // What was read is no longer known to hold once the board cannot be asked.
    if (link != LinkState::Open) {
        for (int i = 0; i < RelayCount; ++i) {
            if (relays_[i].setConfirmed(false))
                emitRelay(i);
        }
    }
    if (link == LinkState::Open)
        qCInfo(lcEngine).noquote()
            << QStringLiteral("%1: %2 open").arg(settings_.name, settings_.port);
    else
        qCWarning(lcEngine).noquote()
            << QStringLiteral("%1: %2 %3: %4")
                   .arg(settings_.name, settings_.port, linkStateName(link), reason);
    emit linkChanged(settings_.name, link, reason);
}

void Board::applyPolicy(const std::optional<RelayStates>& read)
{
    const QDateTime wallNow = clock_.wall();
    const Instant now = clock_.steady();
    const Origin origin(Source::Policy, QStringLiteral("on-connect"));
    const Origin readOrigin(Source::Policy, QStringLiteral("read at connect"));
    // The board may have lost power, or kept it: nothing is known of the board itself, so every
    // relay with a policy gets its command, and none may touch a relay on its way to another.
    // What a restart or a lost link kept from the board goes now; where it meets the policy,
    // the safe state (off) wins.
    RelayStates target{};
    for (int i = 0; i < relayCount(); ++i) {
        Relay& relay = relays_[i];
        const std::optional<bool> owed = relay.owed();
        switch (settings_.onConnectOf(i + 1)) {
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
            if (!owed && !read)
                relay.forget();
            break;
        }
        relay.clearOwed();
        // Nothing to set: what the board says is what the relay is.
        if (read && !target[i] && relay.state() != (*read)[i]) {
            owner_.record(settings_.name, i, relay.state(), *(*read)[i], readOrigin, wallNow);
            relay.set(*(*read)[i], Source::Policy, wallNow);
            armFailsafe(i, now, wallNow);
        }
    }
    // Read from the board: only what differs is sent.
    const Plan plan = planCommands(read ? *read : RelayStates{}, target, interlocks(),
                                   settings_.invert, !read, Source::Policy, frames_.get());
    for (int i = 0; i < relayCount(); ++i) {
        if (!plan.targets[i])
            continue;
        Relay& relay = relays_[i];
        const bool on = *plan.targets[i];
        const std::optional<bool> was = relay.state();
        // A restored relay keeps who set it and when.
        if (was != on) {
            owner_.record(settings_.name, i, was, on, origin, wallNow);
            relay.set(on, origin, wallNow);
            relay.clearFailsafe();
        }
        if (on) {
            relay.clearCycle();
        } else {
            // A pulse or lease that ran is over; a power cycle still ends with its "on", unless
            // the relay itself is set to come back off (a heater that must not come back on).
            relay.clearPulse();
            relay.clearLease();
            if (settings_.relayOnConnect[i] == OnConnect::Off)
                relay.clearCycle();
        }
        armFailsafe(i, now, wallNow);
    }
    // Where the board already is as the relay should be, it said so; what is sent is confirmed
    // by its answer, if it gives one, or the next read.
    for (int i = 0; i < relayCount(); ++i)
        relays_[i].setConfirmed(read && relays_[i].state() == (*read)[i]);
    owner_.requestSave();
    send(plan.commands);
    for (int i = 0; i < relayCount(); ++i)
        emitRelay(i);
    owner_.wake();
}

void Board::runTimers()
{
    const Instant now = clock_.steady();
    // What ended, by what ended it: each is its own change in the history.
    std::vector<RelayChange> pulseEnds, failsafeEnds, leaseEnds, cycleEnds;
    for (int i = 0; i < relayCount(); ++i) {
        const Relay& relay = relays_[i];
        const auto due = [now](const std::optional<Instant>& when) { return when && *when <= now; };
        // A pulse whose "on" is held for an interlock's gap has not started yet.
        if (due(relay.pulseEnd()) && !relay.heldUntil()) {
            pulseEnds.push_back({i + 1, false});
        } else if (due(relay.failsafeEnd())) {
            qCWarning(lcEngine).noquote() << QStringLiteral("%1: relay %2 reached its max-on time")
                                                 .arg(settings_.name)
                                                 .arg(i + 1);
            failsafeEnds.push_back({i + 1, false});
        } else if (due(relay.leaseEnd())) {
            qCInfo(lcEngine).noquote()
                << QStringLiteral("%1: relay %2's lease ended").arg(settings_.name).arg(i + 1);
            leaseEnds.push_back({i + 1, false});
        } else if (due(relay.cycleEnd())) {
            cycleEnds.push_back({i + 1, true});
        }
    }
    // Recorded even while the link is down, so that a restore never puts them back on.
    // Sent even where the relay is not known to be on (a "leave" connect forgot it).
    const std::array<std::pair<const std::vector<RelayChange>*, Origin>, 4> ends{{
        {&pulseEnds, Origin(Source::Timer, QStringLiteral("pulse"))},
        {&failsafeEnds, Origin(Source::Timer, QStringLiteral("max-on"))},
        {&leaseEnds, Origin(Source::Lease, QStringLiteral("lease"))},
        {&cycleEnds, Origin(Source::Timer, QStringLiteral("cycle"))},
    }};
    for (const auto& [changes, origin] : ends) {
        // A cycle's end switches its partners off first, which may end one of them.
        std::vector<RelayChange> still;
        for (const RelayChange& change : *changes) {
            const Relay& relay = relays_[change.relay - 1];
            if (relay.pulseEnd() || relay.failsafeEnd() || relay.leaseEnd() || relay.cycleEnd())
                still.push_back(change);
        }
        if (!still.empty())
            apply(still, true, origin);
    }
    if (link_ == LinkState::Open)
        releaseHeld(now);
    if (line_)
        line_->runDue();
    checkReading(now);
    checkConfirming(now);
    poll(now);
    if (retryAt_ && *retryAt_ <= now && link_ != LinkState::Open && !reading_)
        open();
}

std::optional<Clock::Instant> Board::nextWake() const
{
    std::optional<Instant> next;
    auto consider = [&next](const std::optional<Instant>& when) {
        if (when && (!next || *when < *next))
            next = when;
    };
    consider(queue_->nextDue());
    for (const Relay& relay : relays_) {
        if (!relay.heldUntil()) // it starts when its "on" is released
            consider(relay.pulseEnd());
        consider(relay.failsafeEnd());
        consider(relay.cycleEnd());
        consider(relay.leaseEnd());
    }
    for (const Relay& relay : relays_)
        consider(relay.heldUntil());
    if (link_ != LinkState::Open)
        consider(retryAt_);
    if (line_)
        consider(line_->nextDue());
    // A request that waits for its turn on a shared bus has no deadline yet.
    const bool waiting = line_ && line_->waitingForTurn();
    if (reading_) {
        if (!waiting)
            consider(reading_->deadline);
    } else if (confirming_) {
        if (!waiting)
            consider(confirming_->deadline);
    } else if (link_ == LinkState::Open)
        consider(nextPoll_);
    return next;
}

} // namespace quenvor::service
