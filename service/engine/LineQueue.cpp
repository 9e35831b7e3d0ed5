#include "LineQueue.h"

#include "BoardType.h"
#include "Line.h"
#include "RelayCommand.h"

#include <algorithm>

namespace quenvor::service {

QByteArray LineCommand::bytes() const
{
    if (frames)
        return kind == Kind::All ? frames->all(on) : frames->relay(relay, on);
    return kind == Kind::All ? AllCommand(on) : RelayCommand(relay, on);
}

LineQueue::LineQueue(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

void LineQueue::setLine(Line* line)
{
    line_ = line;
    if (!line_)
        waiting_.clear();
}

void LineQueue::setHeld(bool held)
{
    held_ = held;
    if (!held_)
        service();
}

void LineQueue::clear()
{
    waiting_.clear();
}

Clock::Instant LineQueue::duration(qsizetype bytes)
{
    // 10 bits a byte (start, 8 data, stop) at 14400 bit/s, rounded up to the microsecond.
    const qint64 micros = (qint64(bytes) * BitsPerByte * 1'000'000 + BaudRate - 1) / BaudRate;
    return Clock::Instant{micros};
}

Clock::Instant LineQueue::lineTime(qsizetype bytes) const
{
    const qint64 micros = (qint64(bytes) * BitsPerByte * 1'000'000 + baud_ - 1) / baud_;
    return Clock::Instant{micros};
}

Clock::Instant LineQueue::backlog() const
{
    Clock::Instant total{std::max<qint64>(0, (busyUntil_ - clock_.steady()).count())};
    for (const LineCommand& command : waiting_)
        total += lineTime(command.bytes().size());
    return total;
}

bool LineQueue::waitingFor(int relay) const
{
    return std::any_of(waiting_.cbegin(), waiting_.cend(), [relay](const LineCommand& w) {
        return w.kind == LineCommand::Kind::All || w.relay == relay;
    });
}

void LineQueue::push(const LineCommand& command)
{
    if (command.kind == LineCommand::Kind::All) {
        waiting_.clear();
        waiting_.append(command);
    } else {
        const auto pending =
            std::find_if(waiting_.begin(), waiting_.end(), [&](const LineCommand& w) {
                return w.kind == LineCommand::Kind::Relay && w.relay == command.relay;
            });
        if (pending != waiting_.end() && !command.afterWaiting) {
            *pending = command;
        } else {
            if (pending != waiting_.end())
                waiting_.erase(pending);
            waiting_.append(command);
        }
    }
    service();
}

void LineQueue::service()
{
    if (!line_) {
        waiting_.clear();
        return;
    }
    if (held_)
        return;
    const auto now = clock_.steady();
    // One command at a time, each as the line finishes the one before. Timers wake to the
    // millisecond, so a write may go up to that much early rather than always late; the
    // device then holds at most the end of one command and the next.
    // A receiver of written() may hold the queue until the board has answered.
    while (!held_ && !waiting_.isEmpty() && busyUntil_ <= now + Slack) {
        const LineCommand command = waiting_.takeFirst();
        const QByteArray bytes = command.bytes();
        busyUntil_ = std::max(busyUntil_, now) + lineTime(bytes.size());
        line_->write(bytes);
        emit written(command);
    }
    if (!waiting_.isEmpty())
        emit wakeNeeded();
}

std::optional<Clock::Instant> LineQueue::nextDue() const
{
    if (waiting_.isEmpty() || held_)
        return std::nullopt;
    return busyUntil_ - Slack;
}

} // namespace quenvor::service
