#include "SerialLine.h"

#include "Reasons.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace quenvor {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Our queue is given up only when the line has taken nothing for this long.
constexpr milliseconds StallLimit{2000};

// Covers the UART and USB latency on top of the queue's own time.
constexpr milliseconds DrainMargin{500};
// An empty kernel queue can still leave a UART's transmit FIFO to go out (16 to 128 bytes on
// common chips); the old speed must not come back under them.
constexpr qint64 UartFifoBytes = 64;

// The holder a lock file names, when that process still runs.
std::optional<QString> LockHolder(const QString& lockPath)
{
    if (lockPath.isEmpty())
        return std::nullopt;
    qint64 pid = 0;
    QString host;
    QString program;
    if (!QLockFile(lockPath).getLockInfo(&pid, &host, &program) || pid <= 0)
        return std::nullopt;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return std::nullopt;
    if (program.isEmpty())
        return reasons::InUse();
    return reasons::InUseBy(program, pid);
}
} // namespace

int OpenDevice(const QByteArray& path, int flags)
{
    return ::open(path.constData(), flags);
}

struct SerialLine::Held {
    int fd = -1;
    LineState saved;
    std::unique_ptr<QLockFile> lockFile;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
};

SerialLine::SerialLine(QObject* parent) : SerialLine(LineEnvironment{}, parent) {}

SerialLine::SerialLine(LineEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment))
{
}

SerialLine::~SerialLine()
{
    release();
}

qint64 SerialLine::pendingBytes() const
{
    return queue_.size() - queueHead_;
}

QString SerialLine::LockFilePath(const QString& device)
{
    // One lock for every name of a device, in the directory other serial programs use.
    QString canonical = QFileInfo(device).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = device;
    QString name = canonical.startsWith(QLatin1String("/dev/")) ? canonical.mid(5)
                                                                : QFileInfo(canonical).fileName();
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char* directory : {"/run/lock", "/var/lock"}) {
        if (QFileInfo(QString::fromLatin1(directory)).isDir())
            return QString::fromLatin1(directory) + QStringLiteral("/LCK..") + name;
    }
    return {};
}

void SerialLine::StopListening()
{
    // A hung-up terminal stays readable for ever; listening on would spin the event loop.
    held_->readable->setEnabled(false);
    held_->writable->setEnabled(false);
}

bool SerialLine::write(QByteArrayView bytes)
{
    if (status_ != LineStatus::Open)
        return false;
    if (bytes.isEmpty())
        return true;
    queue_.append(bytes.data(), bytes.size());
    emptyAnnounced_ = false;
    wroteSinceOpen_ = true;
    SendQueued();
    return status_ == LineStatus::Open;
}

bool SerialLine::open(const QString& device)
{
    release();
    ++generation_;
    reason_.clear();
    device_ = device;
    heldElsewhere_ = false;

    const QString lockPath = LockFilePath(device);
    const QByteArray path = QFile::encodeName(device);
    // Checked before the open: opening a real line raises DTR and RTS, and closing it may drop
    // them again, which is already a disturbance to whoever uses it.
    struct stat node {};
    if (::stat(path.constData(), &node) == 0 && S_ISCHR(node.st_mode)) {
        const TerminalNode terminal{node.st_rdev, node.st_dev, node.st_ino};
        // Bytes for the board must never land on somebody's screen or shell.
        const std::vector<std::uint64_t> consoles = environment_.consoleDevices();
        if (std::find(consoles.begin(), consoles.end(), std::uint64_t(node.st_rdev)) !=
            consoles.end())
            return Fail(reasons::SystemConsole());
        if (const std::optional<TerminalUser> user = ControllingTerminalUser(terminal))
            return Fail(reasons::UsedAsTerminal(user->program, user->pid));
        // A program that takes no lock is still there to be seen in /proc: the port is
        // another program's as long as it has it open.
        if (const std::optional<TerminalUser> user = OpenElsewhere(terminal)) {
            heldElsewhere_ = true;
            return Fail(reasons::InUseBy(user->program, user->pid));
        }
    }
    // When the open or a lock fails, the holder is named if it can be found.
    const auto holder = [&] {
        if (std::optional<QString> named = LockHolder(lockPath))
            return *named;
        if (const std::optional<TerminalNode> terminal = TerminalNodeAt(device)) {
            if (const std::optional<TerminalUser> user = OpenElsewhere(*terminal))
                return reasons::InUseBy(user->program, user->pid);
        }
        return reasons::InUse();
    };

    const int fd = environment_.openDevice(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EBUSY) {
            heldElsewhere_ = true;
            return Fail(holder(), error);
        }
        return Fail(reasons::ForOpenError(error, device), error);
    }
    auto held = std::make_unique<Held>();
    held->fd = fd;
    const auto refuse = [&](QString reason, int error = 0) {
        ::close(fd);
        return Fail(std::move(reason), error);
    };

    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || !ReadLineState(fd, held->saved))
        return refuse(reasons::NotSerial());

    // TIOCEXCL stops only those who honour it, and not root; flock stops every program that
    // asks, and the lock file names us to those who look.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        heldElsewhere_ = true;
        return refuse(holder(), error);
    }
    if (!lockPath.isEmpty()) {
        auto lockFile = std::make_unique<QLockFile>(lockPath);
        // Held for days by a service: only a dead holder makes it stale, never its age.
        lockFile->setStaleLockTime(0);
        if (lockFile->tryLock(0)) {
            held->lockFile = std::move(lockFile);
        } else if (const std::optional<QString> named = LockHolder(lockPath)) {
            heldElsewhere_ = true;
            return refuse(*named);
        }
        // Otherwise a dead holder's file we may not remove, or no lock directory we may write
        // to: the flock keeps others out all the same.
    }
    (void)::ioctl(fd, TIOCEXCL);
    held_ = std::move(held);

    LineState line;
    if (!environment_.writeLineSettings(fd, RawLineState(held_->saved, baud_, parity_)) ||
        !ReadLineState(fd, line) || !IsEightBitsOneStop(line, baud_, parity_)) {
        // A port that does not hold the board's framing would hand it garbage.
        release();
        if (baud_ == BaudRate && parity_ == 'N')
            return Fail(reasons::NotEightNoneOne());
        return Fail(QStringLiteral("the port does not hold %1 8%2%3 (or the driver does not "
                                   "say it does)")
                        .arg(baud_)
                        .arg(QLatin1Char(parity_))
                        .arg(1));
    }

    held_->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(held_->readable.get(), &QSocketNotifier::activated, this, &SerialLine::ReadIncoming);
    held_->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    held_->writable->setEnabled(false);
    connect(held_->writable.get(), &QSocketNotifier::activated, this, &SerialLine::SendQueued);
    status_ = LineStatus::Open;
    emptyAnnounced_ = true;
    wroteSinceOpen_ = false;
    return true;
}

bool SerialLine::HungUp() const
{
    pollfd probe{held_->fd, POLLIN | POLLOUT, 0};
    if (::poll(&probe, 1, 0) < 0)
        return false;
    return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SerialLine::SendQueued()
{
    if (status_ != LineStatus::Open)
        return;
    while (queueHead_ < queue_.size()) {
        const ssize_t sent = ::write(held_->fd, queue_.constData() + queueHead_,
                                     std::size_t(queue_.size() - queueHead_));
        if (sent > 0) {
            queueHead_ += sent;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // A full kernel queue is a slow line, not a lost one; anything else, the kernel judges.
        if (sent < 0 && errno != EAGAIN && HungUp()) {
            MarkLost();
            return;
        }
        break;
    }
    const bool empty = queueHead_ == queue_.size();
    if (empty) {
        queue_.clear();
        queueHead_ = 0;
    } else if (queueHead_ > 64 * 1024) {
        queue_.remove(0, queueHead_);
        queueHead_ = 0;
    }
    if (held_->writable)
        held_->writable->setEnabled(!empty);
    if (empty)
        AnnounceQueueEmpty();
}

void SerialLine::ReadIncoming()
{
    if (status_ != LineStatus::Open)
        return;
    // Handed on for boards that answer, else dropped. Bounded, so that a device that never
    // stops talking cannot hold the loop.
    QByteArray bytes;
    char buffer[512];
    bool drained = false;
    for (int round = 0; round < 64; ++round) {
        const ssize_t got = ::read(held_->fd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        drained = got < 0 && errno == EAGAIN;
        break;
    }
    // End of file or an error: only a hang-up the kernel confirms is a loss.
    if (!drained && HungUp())
        MarkLost();
    // Last: a receiver may release the line.
    if (!bytes.isEmpty() && status_ == LineStatus::Open)
        emit received(bytes);
}

bool SerialLine::flush(milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        SendQueued();
        if (status_ != LineStatus::Open)
            return false;
        if (pendingBytes() == 0)
            return true;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{held_->fd, POLLOUT, 0};
        (void)::poll(&ready, 1, int(std::min<qint64>(left.count(), 1000)));
        if (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            MarkLost();
            return false;
        }
    }
}

qint64 SerialLine::release()
{
    ++generation_;
    if (!held_) {
        status_ = LineStatus::Closed;
        queue_.clear();
        queueHead_ = 0;
        return std::exchange(undelivered_, 0);
    }
    const int fd = held_->fd;
    if (held_->readable)
        held_->readable->setEnabled(false);
    bool drained = false;
    const Clock::time_point limit = environment_.releaseLimit
                                        ? Clock::now() + *environment_.releaseLimit
                                        : Clock::time_point::max();
    const auto upTo = [limit](Clock::time_point deadline) { return std::min(deadline, limit); };
    if (status_ == LineStatus::Open) {
        Step(ReleaseStep::Flush);
        // A slow line is waited for as long as it keeps taking bytes.
        qint64 left = pendingBytes();
        Clock::time_point lastMove = Clock::now();
        while (left > 0 && status_ == LineStatus::Open && Clock::now() < limit) {
            const auto step = std::chrono::ceil<milliseconds>(
                upTo(Clock::now() + milliseconds(200)) - Clock::now());
            (void)flush(std::max(step, milliseconds(0)));
            if (pendingBytes() < left) {
                left = pendingBytes();
                lastMove = Clock::now();
            } else if (Clock::now() - lastMove >= StallLimit) {
                break;
            }
        }
        if (status_ == LineStatus::Open) {
            Step(ReleaseStep::Drain);
            drained = environment_.drain(
                fd, upTo(Clock::now() + LineTime(QueuedOutput(fd)) + DrainMargin));
            if (drained && wroteSinceOpen_)
                std::this_thread::sleep_for(LineTime(UartFifoBytes));
        }
    }
    undelivered_ += pendingBytes();
    queue_.clear();
    queueHead_ = 0;
    // A hung-up device takes no ioctl: it is let go as it is.
    const bool lost = status_ == LineStatus::Lost;
    if (!drained && !lost) {
        // Closing with bytes queued would wait for the tty's closing time, up to 30 s.
        Step(ReleaseStep::Discard);
        undelivered_ += QueuedOutput(fd);
        DiscardOutput(fd);
    }
    if (undelivered_ > 0)
        qCDebug(lcLink).nospace() << device_ << ": " << undelivered_
                                  << " bytes never reached the line";
    // The one place the earlier settings come back: only once the output is gone.
    if (!lost) {
        Step(ReleaseStep::Restore);
        (void)WriteLineState(fd, held_->saved);
    }
    Step(ReleaseStep::Release);
    held_->readable.reset();
    held_->writable.reset();
    (void)::ioctl(fd, TIOCNXCL);
    (void)::flock(fd, LOCK_UN);
    held_->lockFile.reset();
    ::close(fd);
    held_.reset();
    status_ = LineStatus::Closed;
    return std::exchange(undelivered_, 0);
}

} // namespace quenvor
