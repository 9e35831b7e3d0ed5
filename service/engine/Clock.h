#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>

#include <chrono>
#include <memory>

namespace quenvor::service {

/// Time as the engine sees it: a steady count for timers and pacing, the wall clock for "since",
/// and one wake-up at a time. Tests inject a clock they advance by hand.
class Clock : public QObject {
    Q_OBJECT
public:
    using Instant = std::chrono::microseconds;

    using QObject::QObject;

    /// Steady time, time asleep included; never goes back.
    [[nodiscard]] virtual Instant steady() const = 0;
    /// The wall clock, UTC.
    [[nodiscard]] virtual QDateTime wall() const = 0;
    /// Names the boot that steady() counts from: two clocks with the same name give instants
    /// that compare, across a restart of the service. Empty when steady() starts with each
    /// process.
    [[nodiscard]] virtual QByteArray bootId() const { return {}; }
    /// Asks for woke() at `when` (steady time); a later call replaces an earlier one.
    virtual void wakeAt(Instant when) = 0;

signals:
    void woke();
};

/// The real clock. On Linux it counts on CLOCK_BOOTTIME and wakes from a timerfd on it, so a
/// deadline due while the machine slept fires at the wake-up; elsewhere on QElapsedTimer and a
/// precise QTimer. A wait longer than LongestWait is made of several.
class SystemClock final : public Clock {
    Q_OBJECT
public:
    explicit SystemClock(QObject* parent = nullptr);
    ~SystemClock() override;

    [[nodiscard]] Instant steady() const override;
    [[nodiscard]] QDateTime wall() const override;
    [[nodiscard]] QByteArray bootId() const override;
    void wakeAt(Instant when) override;

    /// Until the timer next fires (one link of a long wait's chain); negative when idle.
    [[nodiscard]] std::chrono::milliseconds timerRunsFor() const;
    /// The longest single wait the timer is given.
    static constexpr std::chrono::milliseconds LongestWait{std::chrono::hours(24)};

private:
    void arm();
    void fired();

    struct Timer;
    std::unique_ptr<Timer> timer_;
    Instant due_{0};
};

} // namespace quenvor::service
