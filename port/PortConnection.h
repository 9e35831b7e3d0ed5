#pragma once

#include "IdleWorker.h"
#include "PortNames.h"
#include "RelayCommand.h"
#include "SerialLine.h"

#include <QObject>
#include <QString>

#include <array>
#include <chrono>
#include <memory>

namespace quenvor {

enum class PortOutcome { PortOpened, PortFailed };

/// A NUL-terminated device name in a 16-byte buffer, "COM1" at first.
class PortNameBuffer {
public:
    /// Copies at most `limit` bytes (never more than 15), stopping at a NUL.
    void Assign(QByteArrayView text, qsizetype limit);
    [[nodiscard]] QByteArray Text() const;

private:
    std::array<char, 16> bytes_{'C', 'O', 'M', '1'};
};

/// What the last open left behind.
enum class HandleState { None, Failed, Open };

/// What the connection needs from the machine; tests replace parts of it.
struct PortEnvironment {
    PortLister listPorts = SystemSerialPorts;
    ThreadStarter startThread = StartSystemThread;
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds ms) {
        std::this_thread::sleep_for(ms);
    };
    /// What the line itself needs from the machine.
    LineEnvironment line;
#ifdef Q_OS_LINUX
    /// Writes the line settings of an open port. Every setting is read back afterwards, because
    /// a driver may refuse some or keep only the nearest speed it can do.
    std::function<bool(int fd, const LineState& state)> writeLineSettings = WriteLineState;
#endif
};

/// The panel's connection to the relay board: a typed name, a companion worker and a fixed wait
/// around one SerialLine. All calls come from the thread that created it.
class PortConnection : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint32_t BaudRate = SerialLine::BaudRate;
    /// ClosePort's fixed wait before it restores and releases the port.
    static constexpr std::chrono::milliseconds CloseWait{250};

    explicit PortConnection(QObject* parent = nullptr);
    explicit PortConnection(PortEnvironment environment, QObject* parent = nullptr);
    ~PortConnection() override;

    /// The name the next OpenPort resolves.
    PortNameBuffer PortName;

    /// Opens PortName exclusively at 14400 8N1 and starts a worker, even when the open fails.
    /// Throws ThreadCreationError when the worker cannot be started.
    PortOutcome OpenPort();

    /// Stops the worker; after any tried open waits 250 ms, lets queued bytes leave, puts the
    /// port's earlier settings back and releases it. Does nothing the second time.
    void ClosePort();

    /// Queues the bytes for the line without waiting; goes nowhere when no port is open.
    void SendCommand(const CommandBytes& bytes);

    [[nodiscard]] HandleState PortHandleState() const;
    /// Bytes the last ClosePort found never reached the line (0 when all went), so that a
    /// discard is shown rather than silent.
    [[nodiscard]] qint64 UndeliveredAtClose() const { return undeliveredAtClose_; }
    [[nodiscard]] bool HasWorker() const { return worker_ != nullptr; }
    /// Why the last open failed, or why the port stopped working; empty while all is well.
    [[nodiscard]] QString FailureReason() const;
    /// What the last open's name resolved to, for people.
    [[nodiscard]] QString ResolvedDevice() const { return resolvedDevice_; }
    /// The ports "COMn" names map to now.
    [[nodiscard]] std::vector<SerialPortEntry> ListPorts() const
    {
        return environment_.listPorts();
    }

signals:
    /// The open port stopped taking bytes (the device was unplugged) and has been released.
    /// Emitted once per open.
    void portLost(const QString& reason);

private:
    /// Logs what a release found never reached the line.
    void report(qint64 undelivered) const;

    PortEnvironment environment_;
    SerialLine* line_;
    // Whether an open was tried since the last close; the line knows the rest.
    bool openTried_ = false;
    qint64 undeliveredAtClose_ = 0;
    std::unique_ptr<IdleWorker> worker_;
    QString nameProblem_;
    // Names the service that holds the port, and its page.
    QString serviceNote_;
    QString resolvedDevice_;
};

} // namespace quenvor
