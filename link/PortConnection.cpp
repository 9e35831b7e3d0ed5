#include "PortConnection.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSerialPort>

#include <cstring>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quenvor {

namespace {

const QString InUse = QStringLiteral("in use by another program");
const QString NoPermission = QStringLiteral("permission denied: add your user to the dialout group");

#ifdef Q_OS_LINUX
QString ReasonForOpenError(int error, const QString& device)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return NoPermission;
    case EBUSY:
        return InUse;
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return QStringLiteral("no such device %1").arg(device);
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}
#endif

// Qt keeps written bytes in its own buffer until the event loop runs.
void FlushQtBuffer(QSerialPort& port, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (port.bytesToWrite() > 0 && clock.elapsed() < limitMs) {
        const bool moved = port.flush() || port.waitForBytesWritten(10);
        // A full kernel queue only times out; any other error means the bytes cannot go.
        if (!moved && port.error() != QSerialPort::NoError &&
            port.error() != QSerialPort::TimeoutError)
            return;
    }
}

} // namespace

void PortNameBuffer::Assign(QByteArrayView text, qsizetype limit)
{
    bytes_.fill('\0');
    const qsizetype count =
        std::min({limit, text.size(), qsizetype(bytes_.size()) - 1});
    for (qsizetype i = 0; i < count && text[i] != '\0'; ++i)
        bytes_[std::size_t(i)] = text[i];
}

QByteArray PortNameBuffer::Text() const
{
    return QByteArray(bytes_.data());
}

PortConnection::PortConnection(QObject* parent) : PortConnection(PortEnvironment{}, parent) {}

PortConnection::PortConnection(PortEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment))
{
}

PortConnection::~PortConnection()
{
    ClosePort();
}

PortOutcome PortConnection::OpenPort()
{
    lost_ = false;
    failureReason_.clear();
    const ResolvedPort resolved = ResolvePortName(PortName.Text(), environment_.listPorts);
    resolvedDevice_ = resolved.entry ? DescribePort(*resolved.entry) : resolved.device;
    bool opened = false;
    if (resolved.ok())
        opened = OpenDevice(resolved.device);
    else
        failureReason_ = resolved.reason;
    handleState_ = opened ? HandleState::Open : HandleState::Failed;

    // A worker for every open, the failed ones included.
    ReadThread = std::make_unique<TRead>(environment_.startThread);
    return opened ? PortOutcome::PortOpened : PortOutcome::PortFailed;
}

bool PortConnection::OpenDevice(const QString& device)
{
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(device);
    port->setBaudRate(qint32(BaudRate));
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);

#ifdef Q_OS_LINUX
    // Our own first look tells a permission problem from a busy port, and reads the settings
    // before Qt changes them so that ClosePort can put them back.
    const int probe = ::open(QFile::encodeName(device).constData(),
                             O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
        failureReason_ = ReasonForOpenError(errno, device);
        return false;
    }
    savedValid_ = ReadLineState(probe, SavedTimeouts);
    if (!savedValid_) {
        ::close(probe);
        failureReason_ = QStringLiteral("not a serial device");
        return false;
    }
    const bool ok = port->open(QIODevice::ReadWrite);
    ::close(probe);
#else
    const bool ok = port->open(QIODevice::ReadWrite);
#endif
    if (!ok) {
        switch (port->error()) {
        case QSerialPort::PermissionError:
            failureReason_ = InUse;
            break;
        case QSerialPort::DeviceNotFoundError:
            failureReason_ = QStringLiteral("no such device %1").arg(device);
            break;
        default:
            failureReason_ = port->errorString();
        }
        return false;
    }

#ifdef Q_OS_LINUX
    const int fd = int(port->handle());
    ActiveTimeouts.ReadTotalTimeoutConstant = 100;
    ActiveTimeouts.ReadTotalTimeoutMultiplier = 0;
    ActiveTimeouts.WriteTotalTimeoutMultiplier = 0;
    ActiveTimeouts.WriteTotalTimeoutConstant = 0;
    bool configured = ReadLineState(fd, LineSettings);
    if (configured) {
        ApplyTimeouts(LineSettings, ActiveTimeouts);
        configured = environment_.writeLineSettings(fd, LineSettings);
    }
    // A port that does not hold 14400 8N1 would hand the board garbage.
    if (!configured || !ReadLineState(fd, LineSettings) ||
        !IsEightNoneOne(LineSettings, BaudRate)) {
        if (savedValid_)
            (void)WriteLineState(fd, SavedTimeouts);
        port->close();
        failureReason_ = QStringLiteral("the port does not take 14400 8N1");
        return false;
    }
#endif

    // Nothing is read from the board; whatever it sends is dropped, and a read that fails
    // tells us the device is gone.
    QSerialPort* raw = port.get();
    connect(raw, &QSerialPort::readyRead, this, [raw] { raw->readAll(); });
    connect(raw, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        if (error == QSerialPort::ResourceError || error == QSerialPort::WriteError)
            MarkLost();
    });
    PortHandle = std::move(port);
    return true;
}

void PortConnection::SendCommand(const CommandBytes& bytes)
{
    if (handleState_ != HandleState::Open || lost_ || !PortHandle)
        return;
    if (PortHandle->write(bytes) != bytes.size()) {
        MarkLost();
        return;
    }
    FlushQtBuffer(*PortHandle, 1000);
}

void PortConnection::ClosePort()
{
    std::unique_ptr<TRead> stopping = std::move(ReadThread);
    if (stopping)
        stopping->Terminate();
    if (handleState_ != HandleState::None) {
        environment_.sleep(CloseWait);
        ReleasePort();
        handleState_ = HandleState::None;
    }
    // Asked to end before the wait, the worker has returned by now; this frees it.
    stopping.reset();
}

void PortConnection::ReleasePort()
{
    if (!PortHandle)
        return;
    QSerialPort& port = *PortHandle;
    if (!lost_)
        FlushQtBuffer(port, 2000);
#ifdef Q_OS_LINUX
    const int fd = int(port.handle());
    // Queued bytes must leave at 14400 before the earlier speed comes back.
    if (!lost_)
        DrainOutput(fd, BaudRate);
    if (savedValid_)
        (void)WriteLineState(fd, SavedTimeouts);
#endif
    port.disconnect(this);
    port.close();
    PortHandle.reset();
}

void PortConnection::MarkLost()
{
    if (lost_ || handleState_ != HandleState::Open)
        return;
    lost_ = true;
    failureReason_ = QStringLiteral("device disconnected");
    // Qt would retry the failed write for ever, waking the event loop each time. The handle is
    // of no more use, so it goes now; not from here, which may be inside Qt's own notification.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (lost_)
                ReleasePort();
        },
        Qt::QueuedConnection);
    emit portLost(failureReason_);
}

} // namespace quenvor
