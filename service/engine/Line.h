#pragma once

#include "Clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quenvor::service {

/// What the engine writes a board's commands to. The real one is a serial line; tests record.
class Line : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    /// The framing the next open() sets, as the board's type wants it; `parity` 'N', 'E' or 'O'.
    virtual void setFraming(std::uint32_t baud, char parity)
    {
        (void)baud;
        (void)parity;
    }
    /// Opens the device; false with reason() set when it cannot be used.
    [[nodiscard]] virtual bool open(const QString& device) = 0;
    /// Hands the bytes to the line at once. The engine paces its writes itself.
    virtual void write(const QByteArray& bytes) = 0;
    /// Lets written bytes leave and releases the device. Safe to repeat.
    virtual void close() = 0;
    /// Why the last open failed or the line was lost.
    [[nodiscard]] virtual QString reason() const = 0;
    /// Whether the open failed because nothing is at the path (as opposed to a device that
    /// cannot be used).
    [[nodiscard]] virtual bool missing() const = 0;
    /// Starts watching the device's path; deviceMayBeBack() follows every change there.
    virtual void watch(const QString& device) = 0;
    /// Whether what was written still waits for another board on the same line to finish.
    [[nodiscard]] virtual bool waitingForTurn() const { return false; }
    /// This board has its answer, or gave up on it: another board on the line may speak.
    virtual void release() {}
    /// When the line has something of its own to do (a turn due on a shared bus), if ever.
    [[nodiscard]] virtual std::optional<Clock::Instant> nextDue() const { return std::nullopt; }
    /// Does what nextDue() was for.
    virtual void runDue() {}

signals:
    /// The line was hung up (unplugged). Emitted once per open, never from inside write().
    void lost(const QString& reason);
    /// Something changed at the watched path: worth trying to open again.
    void deviceMayBeBack();
    /// Bytes the board sent.
    void received(const QByteArray& bytes);
    /// What waited for its turn has gone to the device: the wait for an answer starts now.
    void turnTaken();
};

/// Makes the line for a board's port.
using LineFactory = std::function<std::unique_ptr<Line>(const QString& port)>;

} // namespace quenvor::service
