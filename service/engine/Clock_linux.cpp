#include "Clock.h"

#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/timerfd.h>
#include <unistd.h>

namespace quenvor::service {

namespace {

Clock::Instant bootTime()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<Clock::Instant>(std::chrono::nanoseconds(now.tv_nsec));
}

timespec toTimespec(Clock::Instant instant)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
    return {time_t(seconds.count()),
            long(std::chrono::duration_cast<std::chrono::nanoseconds>(instant - seconds).count())};
}

} // namespace

// CLOCK_MONOTONIC, which QTimer and QElapsedTimer use, stops while the machine sleeps: a max-on
// due during a suspend would fire late by the sleep.
struct SystemClock::Timer {
    Timer() : fd(timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {}
    ~Timer()
    {
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray boot;
};

SystemClock::SystemClock(QObject* parent) : Clock(parent), timer_(std::make_unique<Timer>())
{
    // Without a timerfd (an old kernel, no descriptor left) the service could not keep time.
    if (timer_->fd < 0)
        qFatal("cannot create a timer on CLOCK_BOOTTIME: %s", strerror(errno));
    timer_->notifier = std::make_unique<QSocketNotifier>(timer_->fd, QSocketNotifier::Read);
    connect(timer_->notifier.get(), &QSocketNotifier::activated, this, [this] {
        quint64 expirations = 0;
        (void)!::read(timer_->fd, &expirations, sizeof expirations);
        fired();
    });
    QFile id(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (id.open(QIODevice::ReadOnly))
        timer_->boot = id.read(64).trimmed();
}

SystemClock::~SystemClock() = default;

Clock::Instant SystemClock::steady() const
{
    return bootTime();
}

QDateTime SystemClock::wall() const
{
    return QDateTime::currentDateTimeUtc();
}

QByteArray SystemClock::bootId() const
{
    return timer_->boot;
}

void SystemClock::arm()
{
    // An absolute time on the same clock: due now or past fires at once (a zero would disarm).
    const Instant at = std::clamp(due_, Instant{1}, steady() + LongestWait);
    itimerspec spec{};
    spec.it_value = toTimespec(at);
    timerfd_settime(timer_->fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

std::chrono::milliseconds SystemClock::timerRunsFor() const
{
    itimerspec spec{};
    timerfd_gettime(timer_->fd, &spec);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
        return std::chrono::milliseconds(-1);
    return std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::seconds(spec.it_value.tv_sec) +
        std::chrono::nanoseconds(spec.it_value.tv_nsec));
}

} // namespace quenvor::service
