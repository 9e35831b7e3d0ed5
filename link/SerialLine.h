#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#ifdef Q_OS_LINUX
#include "LineState.h"
#include "Terminals.h"
#endif

namespace quenvor {

#ifdef Q_OS_LINUX
/// open(2) of a device path.
[[nodiscard]] int OpenDevice(const QByteArray& path, int flags);
#endif

/// Where a line is in its life. One state, one owner: the SerialLine.
enum class LineStatus {
    Closed, ///< never opened, or released
    Open,   ///< held, configured, taking bytes
    Lost,   ///< the kernel hung the line up (unplugged); only release() is left to do
};

/// The steps of release(), in the order they are taken.
enum class ReleaseStep { Flush, Drain, Discard, Restore, Release };

/// What a line needs from the machine; tests replace parts of it.
struct LineEnvironment {
#ifdef Q_OS_LINUX
    /// Writes the settings that open() chose. Every setting is read back afterwards, because a
    /// driver may refuse some or keep only the nearest speed it can do.
    std::function<bool(int fd, const LineState& state)> writeLineSettings = WriteLineState;
    /// Waits until the kernel has sent its output queue; false when the deadline came first.
    std::function<bool(int fd, std::chrono::steady_clock::time_point deadline)> drain =
        DrainOutputUntil;
    /// The device numbers of the system console's terminals.
    std::function<std::vector<std::uint64_t>()> consoleDevices = SystemConsoleDevices;
    /// Opens the device, as open(2) does.
    std::function<int(const QByteArray& path, int flags)> openDevice = OpenDevice;
#endif
    /// Told each step of a release as it is taken.
    std::function<void(ReleaseStep)> releaseStep;
    /// The longest release() waits for the line to take and send what is queued before it
    /// discards the rest; unset, it waits as long as the line keeps taking bytes.
    std::optional<std::chrono::milliseconds> releaseLimit;
};

/// One serial line to a relay board, from open to release.
///
/// - open() takes any device path, holds it exclusively (TIOCEXCL, flock, lock file), refuses
///   a terminal that a session or the console uses, and sets 14400 8N1 raw.
/// - write() never blocks and never loses: bytes wait in order in our own queue when the kernel's
///   is full and leave as the line drains. A full queue is not a loss.
/// - A loss is only what the kernel confirms (POLLHUP, POLLERR or POLLNVAL); lost() is then
///   emitted once, queued, and nothing more is written.
/// - release() is the one way out: flush our queue, drain against a deadline, discard the output
///   on a time-out, restore the earlier settings, release the device. It returns how many bytes
///   never reached the line, so that no caller reports a discard as a success.
class SerialLine : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint32_t BaudRate = 14400;

    /// How long `bytes` take on the line at BaudRate, 8N1.
    [[nodiscard]] static std::chrono::milliseconds LineTime(qint64 bytes);

    explicit SerialLine(QObject* parent = nullptr);
    explicit SerialLine(LineEnvironment environment, QObject* parent = nullptr);
    ~SerialLine() override; ///< releases

    /// The framing the next open() sets: BaudRate 8N1 unless told otherwise. `parity` is 'N',
    /// 'E' or 'O'.
    void setFraming(std::uint32_t baud, char parity);

    /// Opens and configures the device; false with reason() set when it cannot be used.
    [[nodiscard]] bool open(const QString& device);

    /// Queues the bytes for the line, in order; false (nothing queued) unless Open.
    bool write(QByteArrayView bytes);

    /// Bytes handed to write() that the kernel has not taken yet.
    [[nodiscard]] qint64 pendingBytes() const;

    /// Blocks until our queue is in the kernel, at most `limit`; true once it is.
    bool flush(std::chrono::milliseconds limit);

    /// Flush, drain against a deadline, discard on time-out, restore, release. Safe to repeat.
    /// Returns the bytes handed to write() since the last release that never reached the line:
    /// discarded from our queue or the kernel's, or held when the line was lost. 0 when all went.
    qint64 release();

    [[nodiscard]] LineStatus status() const;
    /// Why the last open failed or the line was lost; empty while all is well.
    [[nodiscard]] QString reason() const;
    /// The device path the line was opened with.
    [[nodiscard]] QString device() const;
    /// True when the last open failed because another program holds the device.
    [[nodiscard]] bool heldElsewhere() const { return heldElsewhere_; }

    /// The lock file a holder of `device` leaves, for tools that wait for it to go.
    [[nodiscard]] static QString LockFilePath(const QString& device);

signals:
    /// The kernel hung the line up. Emitted once per open, never from inside Qt's notification.
    void lost(const QString& reason);
    /// Our own queue has been handed to the kernel.
    void queueEmpty();
    /// Bytes the board sent, at most 32 KiB a wake-up.
    void received(const QByteArray& bytes);

private:
    struct Held;
    [[nodiscard]] bool Fail(QString reason, int error = 0);
    void SendQueued();
    void ReadIncoming();
    void MarkLost();
    void StopListening();
    void AnnounceQueueEmpty();
    [[nodiscard]] bool HungUp() const;
    void Step(ReleaseStep step) const;

    LineEnvironment environment_;
    std::uint32_t baud_ = BaudRate;
    char parity_ = 'N';
    LineStatus status_ = LineStatus::Closed;
    std::unique_ptr<Held> held_;
    QString reason_;
    QString device_;
    QByteArray queue_;
    qsizetype queueHead_ = 0;
    // Bytes of this open that will never reach the line.
    qint64 undelivered_ = 0;
    // Bumped by each open and release, so that a queued announcement of an earlier one is dropped.
    quint64 generation_ = 0;
    bool emptyAnnounced_ = true;
    bool heldElsewhere_ = false;
    bool wroteSinceOpen_ = false;
};

} // namespace quenvor
