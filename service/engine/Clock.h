#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace quenvor::service {

/// Time as the engine sees it: a steady count for timers and pacing, the wall clock for "since",
/// and one wake-up at a time. Tests inject a clock they advance by hand.
class Clock : public QObject {
    Q_OBJECT
public:
    using Instant = std::chrono::microseconds;

    using QObject::QObject;

    /// Steady time since an arbitrary start; never goes back.
    [[nodiscard]] virtual Instant steady() const = 0;
    /// The wall clock, UTC.
    [[nodiscard]] virtual QDateTime wall() const = 0;
    /// Asks for woke() at `when` (steady time); a later call replaces an earlier one.
    virtual void wakeAt(Instant when) = 0;

signals:
    void woke();
};

/// The real clock: QElapsedTimer and one precise single-shot QTimer. A wait longer than the
/// timer takes (an int of milliseconds, 24.8 days) is made of several.
class SystemClock final : public Clock {
    Q_OBJECT
public:
    explicit SystemClock(QObject* parent = nullptr);

    [[nodiscard]] Instant steady() const override;
    [[nodiscard]] QDateTime wall() const override;
    void wakeAt(Instant when) override;

    /// Until the timer next fires (one link of a long wait's chain); negative when idle.
    [[nodiscard]] std::chrono::milliseconds timerRunsFor() const
    {
        return timer_.remainingTimeAsDuration();
    }
    /// The longest single wait the timer is given.
    static constexpr std::chrono::milliseconds LongestWait{std::chrono::hours(24)};

private:
    void arm();

    QElapsedTimer elapsed_;
    QTimer timer_;
    Instant due_{0};
};

} // namespace quenvor::service
