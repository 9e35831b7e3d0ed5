#pragma once

#include "Clock.h"
#include "Line.h"
#include "StateEngine.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <memory>

namespace quenvor::testing {

using service::Clock;

/// Time that moves only when a test says so.
class ManualClock final : public Clock {
public:
    [[nodiscard]] Instant steady() const override { return now_; }
    [[nodiscard]] QDateTime wall() const override
    {
        return start_.addMSecs(
            std::chrono::duration_cast<std::chrono::milliseconds>(now_ - wallSetAt_).count());
    }
    [[nodiscard]] QByteArray bootId() const override { return boot_; }
    void wakeAt(Instant when) override { wake_ = when; }

    /// The boot this clock counts in (empty: unknown, as where steady() starts with each
    /// process), and its steady time now.
    void setBoot(const QByteArray& boot, Instant now)
    {
        boot_ = boot;
        start_ = wall();
        wallSetAt_ = now;
        now_ = now;
        wake_.reset();
    }
    /// Sets the wall clock, as a board without a battery clock does after a power cut.
    void setWall(const QDateTime& wall)
    {
        start_ = wall;
        wallSetAt_ = now_;
    }

    /// Moves time on, waking the engine at every wake-up it asked for on the way.
    void advance(std::chrono::microseconds by)
    {
        const Instant end = now_ + by;
        while (wake_ && *wake_ <= end) {
            now_ = std::max(now_, *wake_);
            wake_.reset();
            emit woke();
        }
        now_ = end;
    }

private:
    Instant now_{0};
    Instant wallSetAt_{0}; ///< the steady time when the wall clock read start_
    QByteArray boot_;
    std::optional<Instant> wake_;
    QDateTime start_ = QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
};

/// Every byte the engine writes, and a device a test plugs and unplugs.
class RecordingLine final : public service::Line {
public:
    struct Shared {
        QByteArray bytes;
        bool present = true;
        bool usable = true;
        RecordingLine* current = nullptr;
        int opens = 0;
        QString device; ///< the last one opened
    };

    explicit RecordingLine(Shared& shared) : shared_(shared) { shared_.current = this; }
    ~RecordingLine() override
    {
        if (shared_.current == this)
            shared_.current = nullptr;
    }

    [[nodiscard]] bool open(const QString& device) override
    {
        if (!shared_.present || !shared_.usable) {
            reason_ = shared_.present ? QStringLiteral("Permission denied")
                                      : QStringLiteral("device not present");
            return false;
        }
        ++shared_.opens;
        shared_.device = device;
        open_ = true;
        return true;
    }
    void write(const QByteArray& bytes) override
    {
        if (open_)
            shared_.bytes += bytes;
    }
    void close() override { open_ = false; }
    [[nodiscard]] QString reason() const override { return reason_; }
    [[nodiscard]] bool missing() const override { return !shared_.present; }
    void watch(const QString&) override {}

    void unplug()
    {
        shared_.present = false;
        open_ = false;
        emit lost(QStringLiteral("device disconnected"));
    }
    void plugBack()
    {
        shared_.present = true;
        emit deviceMayBeBack();
    }

private:
    Shared& shared_;
    QString reason_;
    bool open_ = false;
};

/// A config of one board named "bench", its state in a temporary directory.
inline service::EngineSettings benchConfig(const QString& stateFile)
{
    service::EngineSettings config;
    config.stateFile = stateFile;
    service::BoardSettings board;
    board.name = QStringLiteral("bench");
    board.port = QStringLiteral("/dev/null-board");
    config.boards << board;
    return config;
}

/// An engine on a manual clock and a recording line.
struct EngineFixture {
    explicit EngineFixture(const QString& stateFile)
        : engine(clock, [this](const QString&) { return std::make_unique<RecordingLine>(line); }),
          config(benchConfig(stateFile))
    {
    }

    /// Everything written so far, and forgets it.
    QByteArray take()
    {
        // Let the line finish whatever waits.
        clock.advance(std::chrono::seconds(1));
        return std::exchange(line.bytes, {});
    }

    ManualClock clock;
    RecordingLine::Shared line;
    service::StateEngine engine;
    service::EngineSettings config;
};

} // namespace quenvor::testing
