#include "WireQueue.h"

#include "RelayCommand.h"
#include "Wire.h"

#include <algorithm>

namespace quenvor::service {

QByteArray WireCommand::bytes() const
{
    return kind == Kind::All ? AllCommand(on) : RelayCommand(relay, on);
}

WireQueue::WireQueue(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

void WireQueue::setWire(Wire* wire)
{
    wire_ = wire;
    if (!wire_)
        waiting_.clear();
}

void WireQueue::clear()
{
    waiting_.clear();
}

Clock::Instant WireQueue::duration(qsizetype bytes)
{
    // 10 bits a byte (start, 8 data, stop) at 14400 bit/s, rounded up to the microsecond.
    const qint64 micros = (qint64(bytes) * BitsPerByte * 1'000'000 + BaudRate - 1) / BaudRate;
    return Clock::Instant{micros};
}

Clock::Instant WireQueue::backlog() const
{
    Clock::Instant total{std::max<qint64>(0, (busyUntil_ - clock_.steady()).count())};
    for (const WireCommand& command : waiting_)
        total += duration(command.bytes().size());
    return total;
}

bool WireQueue::waitingFor(int relay) const
{
    return std::any_of(waiting_.cbegin(), waiting_.cend(), [relay](const WireCommand& w) {
        return w.kind == WireCommand::Kind::All || w.relay == relay;
    });
}

void WireQueue::push(const WireCommand& command)
{
    if (command.kind == WireCommand::Kind::All) {
        waiting_.clear();
        waiting_.append(command);
    } else {
        const auto pending =
            std::find_if(waiting_.begin(), waiting_.end(), [&](const WireCommand& w) {
                return w.kind == WireCommand::Kind::Relay && w.relay == command.relay;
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

void WireQueue::service()
{
    if (!wire_) {
        waiting_.clear();
        return;
    }
    const auto now = clock_.steady();
    // One command at a time, each as the line finishes the one before. Timers wake to the
    // millisecond, so a write may go up to that much early rather than always late; the
    // device then holds at most the end of one command and the next.
    while (!waiting_.isEmpty() && busyUntil_ <= now + Slack) {
        const WireCommand command = waiting_.takeFirst();
        const QByteArray bytes = command.bytes();
        busyUntil_ = std::max(busyUntil_, now) + duration(bytes.size());
        wire_->write(bytes);
        emit written(command);
    }
    if (!waiting_.isEmpty())
        emit wakeNeeded();
}

std::optional<Clock::Instant> WireQueue::nextDue() const
{
    if (waiting_.isEmpty())
        return std::nullopt;
    return busyUntil_ - Slack;
}

} // namespace quenvor::service
