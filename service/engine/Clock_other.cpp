#include "Clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace quenvor::service {

// Here the steady clock may stop while the machine sleeps: the best the platform offers to Qt.
struct SystemClock::Timer {
    QElapsedTimer elapsed;
    QTimer timer;
};

SystemClock::SystemClock(QObject* parent) : Clock(parent), timer_(std::make_unique<Timer>())
{
    timer_->elapsed.start();
    timer_->timer.setSingleShot(true);
    timer_->timer.setTimerType(Qt::PreciseTimer);
    connect(&timer_->timer, &QTimer::timeout, this, &SystemClock::fired);
}

SystemClock::~SystemClock() = default;

Clock::Instant SystemClock::steady() const
{
    return std::chrono::duration_cast<Instant>(
        std::chrono::nanoseconds(timer_->elapsed.nsecsElapsed()));
}

QDateTime SystemClock::wall() const
{
    return QDateTime::currentDateTimeUtc();
}

QByteArray SystemClock::bootId() const
{
    return {}; // steady() counts from this process's start
}

void SystemClock::arm()
{
    const auto wait = due_ - steady();
    // QTimer counts whole milliseconds; rounding up never wakes before the time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Instant{0}));
    timer_->timer.start(std::min(ms, LongestWait));
}

std::chrono::milliseconds SystemClock::timerRunsFor() const
{
    return timer_->timer.remainingTimeAsDuration();
}

} // namespace quenvor::service
