#include "Clock.h"

namespace quenvor::service {

SystemClock::SystemClock(QObject* parent) : Clock(parent)
{
    elapsed_.start();
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (steady() >= due_)
            emit woke();
        else
            arm();
    });
}

Clock::Instant SystemClock::steady() const
{
    return std::chrono::duration_cast<Instant>(std::chrono::nanoseconds(elapsed_.nsecsElapsed()));
}

QDateTime SystemClock::wall() const
{
    return QDateTime::currentDateTimeUtc();
}

void SystemClock::wakeAt(Instant when)
{
    due_ = when;
    arm();
}

void SystemClock::arm()
{
    const auto wait = due_ - steady();
    // QTimer counts whole milliseconds; rounding up never wakes before the time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Instant{0}));
    timer_.start(std::min(ms, LongestWait));
}

} // namespace quenvor::service
