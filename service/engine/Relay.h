#pragma once

#include "Clock.h"
#include "Types.h"

#include <QDateTime>

#include <optional>

namespace quenvor::service {

/// Everything the engine holds for one relay: its state and its deadlines, each on the
/// steady clock (which decides) with its wall time beside it (which is shown and saved). They
/// are set and cleared together, so a copy of a relay carries all of it.
class Relay {
public:
    [[nodiscard]] const RelayView& view() const { return view_; }
    [[nodiscard]] bool knownOn() const { return view_.known && view_.on; }
    /// Its state, or none while unknown.
    [[nodiscard]] std::optional<bool> state() const
    {
        return view_.known ? std::optional<bool>(view_.on) : std::nullopt;
    }
    [[nodiscard]] std::optional<Clock::Instant> pulseEnd() const { return pulseEnd_; }
    [[nodiscard]] std::optional<Clock::Instant> failsafeEnd() const { return failsafeEnd_; }
    [[nodiscard]] std::optional<Clock::Instant> cycleEnd() const { return cycleEnd_; }
    [[nodiscard]] std::optional<Clock::Instant> leaseEnd() const { return leaseEnd_; }
    /// A state recorded while it could not be sent (cut by a restart, or ended while the link
    /// was down): the next connect sends it whatever the board's policy.
    [[nodiscard]] std::optional<bool> owed() const { return owed_; }

    /// Takes a state read back from the disk; its deadlines are set by the caller.
    void restore(const RelayView& saved, int number)
    {
        view_ = saved;
        view_.relay = number;
        view_.confirmed = false; // the board may have changed while the service was away
        view_.label.clear();
        clearPulse();
        clearFailsafe();
        clearCycle();
        clearLease();
        owed_.reset();
    }
    /// "since" and its record follow changes only: a command that finds the relay where it is
    /// adds nothing to the history either.
    void set(bool on, const Origin& origin, const QDateTime& when)
    {
        const std::optional<bool> was = state();
        view_.on = on;
        view_.known = true;
        view_.confirmed = false;
        if (was == on)
            return;
        view_.source = origin.source;
        view_.since = when;
        view_.change = HistoryEntry{0,  when.toUTC(),  {},         view_.relay,  was,
                                    on, origin.source, origin.who, origin.client};
    }
    /// Takes back the record of the change that set the relay where it is, as the history kept
    /// it; false when it is not that one.
    bool recall(const HistoryEntry& entry)
    {
        if (!view_.known || view_.change || entry.to != view_.on || entry.relay != view_.relay ||
            entry.time != view_.since || entry.source != view_.source)
            return false;
        view_.change = entry;
        return true;
    }
    /// The board's state is no longer known (a "leave" connect); the deadlines still run, so
    /// a fail-safe outlives what was forgotten.
    void forget()
    {
        view_.on = false;
        view_.known = false;
        view_.confirmed = false;
        view_.source.reset();
        view_.since = QDateTime();
        view_.change.reset();
    }
    /// Whether the board said it is in this state (a read, or its answer to the command);
    /// false when that did not change.
    bool setConfirmed(bool confirmed)
    {
        confirmed = confirmed && view_.known;
        if (view_.confirmed == confirmed)
            return false;
        view_.confirmed = confirmed;
        return true;
    }
    void setPulse(Clock::Instant end, const QDateTime& wallEnd)
    {
        pulseEnd_ = end;
        view_.pulseUntil = wallEnd;
    }
    void clearPulse()
    {
        pulseEnd_.reset();
        view_.pulseUntil.reset();
    }
    void setFailsafe(Clock::Instant end, const QDateTime& wallEnd)
    {
        failsafeEnd_ = end;
        view_.failsafeAt = wallEnd;
    }
    void clearFailsafe()
    {
        failsafeEnd_.reset();
        view_.failsafeAt.reset();
    }

    /// A power cycle's "on" is due then, `length` after it was set.
    void setCycle(Clock::Instant end, const QDateTime& wallEnd, std::chrono::milliseconds length)
    {
        cycleEnd_ = end;
        cycleLength_ = length;
        view_.cycleUntil = wallEnd;
    }
    void clearCycle()
    {
        cycleEnd_.reset();
        cycleLength_.reset();
        view_.cycleUntil.reset();
    }
    [[nodiscard]] std::optional<std::chrono::milliseconds> cycleLength() const
    {
        return cycleLength_;
    }
    void setLease(Clock::Instant end, const QDateTime& wallEnd)
    {
        leaseEnd_ = end;
        view_.leaseUntil = wallEnd;
    }
    void clearLease()
    {
        leaseEnd_.reset();
        view_.leaseUntil.reset();
    }

    /// An interlocked "on" held back for its interlock's gap: when to look again (none: not
    /// held), since when, and who asked.
    [[nodiscard]] std::optional<Clock::Instant> heldUntil() const { return heldUntil_; }
    [[nodiscard]] Clock::Instant heldSince() const { return heldSince_; }
    [[nodiscard]] Source heldSource() const { return heldSource_; }
    void hold(Clock::Instant now, Source source)
    {
        heldUntil_ = now;
        heldSince_ = now;
        heldSource_ = source;
    }
    void holdUntil(Clock::Instant due) { heldUntil_ = due; }
    void clearHeld() { heldUntil_.reset(); }
    /// When the relay's last "off" (the load's) finished on the line.
    [[nodiscard]] std::optional<Clock::Instant> offDone() const { return offDone_; }
    void setOffDone(Clock::Instant done) { offDone_ = done; }

    void owe(bool on) { owed_ = on; }
    void clearOwed() { owed_.reset(); }

private:
    RelayView view_;
    std::optional<Clock::Instant> pulseEnd_;
    std::optional<Clock::Instant> failsafeEnd_;
    std::optional<Clock::Instant> cycleEnd_;
    std::optional<std::chrono::milliseconds> cycleLength_;
    std::optional<Clock::Instant> leaseEnd_;
    std::optional<bool> owed_;
    std::optional<Clock::Instant> heldUntil_;
    Clock::Instant heldSince_{0};
    Source heldSource_ = Source::Http;
    std::optional<Clock::Instant> offDone_;
};

} // namespace quenvor::service
