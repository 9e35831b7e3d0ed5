#include "Terminals.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quenvor {

namespace {

QByteArray ReadSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4096);
}

// The /proc walks below use plain system calls: through QDir each entry costs a stat() of its
// own, and a port switch waits for them.
QByteArray ReadSmallFileAt(int directory, const char* name)
{
    const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray bytes(4096, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(fd, bytes.data() + filled, std::size_t(bytes.size() - filled));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        filled += count;
    }
    ::close(fd);
    bytes.truncate(filled);
    return bytes;
}

// Calls `each` with every entry of a directory but "." and "..".
template <typename Each> void ForEachEntry(int directory, Each each)
{
    const int copy = ::dup(directory);
    if (copy < 0)
        return;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            each(entry->d_name);
    }
    ::closedir(listing);
}

/// An open directory descriptor, closed when it goes.
class Directory {
public:
    Directory(int at, const char* path)
        : fd_(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~Directory()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool isOpen() const { return fd_ >= 0; }

private:
    int fd_;
};

// "4:64" from /sys/class/tty/NAME/dev.
std::optional<std::uint64_t> SysTtyDevice(const QString& name)
{
    const QList<QByteArray> parts =
        ReadSmallFile(QStringLiteral("/sys/class/tty/%1/dev").arg(name)).trimmed().split(':');
    if (parts.size() != 2)
        return std::nullopt;
    bool majorOk = false;
    bool minorOk = false;
    const unsigned int majorNumber = parts[0].toUInt(&majorOk);
    const unsigned int minorNumber = parts[1].toUInt(&minorOk);
    if (!majorOk || !minorOk)
        return std::nullopt;
    return makedev(majorNumber, minorNumber);
}

} // namespace

std::vector<std::uint64_t> SystemConsoleDevices()
{
    std::vector<std::uint64_t> devices{makedev(5, 1), makedev(4, 0)};
    const QList<QByteArray> names =
        ReadSmallFile(QStringLiteral("/sys/class/tty/console/active")).simplified().split(' ');
    for (const QByteArray& name : names) {
        if (name.isEmpty())
            continue;
        if (const auto device = SysTtyDevice(QString::fromLatin1(name)))
            devices.push_back(*device);
        // tty0 is whichever virtual terminal is in front.
        if (name == "tty0") {
            const QByteArray front =
                ReadSmallFile(QStringLiteral("/sys/class/tty/tty0/active")).trimmed();
            if (const auto device = SysTtyDevice(QString::fromLatin1(front)))
                devices.push_back(*device);
        }
    }
    return devices;
}

namespace {

struct StatLine {
    qint64 pid = 0;
    qint64 session = 0;
    std::uint64_t terminal = 0;
    QString program;
};

// The pids in /proc, in numeric order.
std::vector<qint64> ProcessIds()
{
    std::vector<qint64> pids;
    const Directory proc(AT_FDCWD, "/proc");
    if (!proc.isOpen())
        return pids;
    ForEachEntry(proc.fd(), [&pids](const char* name) {
        char* end = nullptr;
        const long long pid = std::strtoll(name, &end, 10);
        if (end != name && *end == '\0' && pid > 0)
            pids.push_back(pid);
    });
    std::sort(pids.begin(), pids.end());
    return pids;
}

QString ProgramOf(qint64 pid)
{
    return QString::fromLocal8Bit(
        ReadSmallFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed());
}

// Every process that has a controlling terminal.
std::vector<StatLine> ProcessesWithTerminal()
{
    std::vector<StatLine> processes;
    for (const qint64 pid : ProcessIds()) {
        // "pid (comm) state ppid pgrp session tty_nr ...": comm may hold spaces and parentheses.
        const QByteArray stat =
            ReadSmallFileAt(AT_FDCWD, ("/proc/" + QByteArray::number(pid) + "/stat").constData());
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() < 5)
            continue;
        const unsigned int ttyNumber = fields[4].toUInt();
        if (ttyNumber == 0)
            continue;
        const unsigned int ttyMajor = (ttyNumber >> 8) & 0xfff;
        const unsigned int ttyMinor = (ttyNumber & 0xff) | ((ttyNumber >> 12) & 0xfff00);
        processes.push_back(StatLine{pid, fields[3].toLongLong(), makedev(ttyMajor, ttyMinor),
                                     QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1))});
    }
    return processes;
}

// Every devpts instance (each container, each private mount) numbers its ptys from 0, so a pty's
// device number names no single terminal: the process must also have this very node open.
bool IsPseudoTerminal(std::uint64_t rdev)
{
    return major(rdev) >= 136 && major(rdev) <= 143;
}

// Whether `pid` has `node` open on any descriptor. Descriptors we may not read count as not
// open: a guess would refuse ports nobody holds.
bool HasOpen(qint64 pid, const TerminalNode& node)
{
    const Directory descriptors(AT_FDCWD, ("/proc/" + QByteArray::number(pid) + "/fd").constData());
    if (!descriptors.isOpen())
        return false;
    bool found = false;
    ForEachEntry(descriptors.fd(), [&](const char* descriptor) {
        if (found)
            return;
        // Only device nodes can be ours; stat() on anything else might wait on a network mount.
        char target[64] = {};
        const ssize_t length =
            ::readlinkat(descriptors.fd(), descriptor, target, sizeof target - 1);
        if (length < 5 || std::strncmp(target, "/dev/", 5) != 0)
            return;
        struct stat open {};
        if (::fstatat(descriptors.fd(), descriptor, &open, 0) == 0 && open.st_rdev == node.rdev &&
            open.st_dev == node.fileSystem && open.st_ino == node.inode)
            found = true;
    });
    return found;
}

// Whether `pid` holds the master of the pty `rdev`: that process is the device's other end (a
// board in software, a terminal emulator), not another user of the port.
bool HoldsMasterOf(qint64 pid, std::uint64_t rdev)
{
    const unsigned int index = (major(rdev) - 136) * 256 + minor(rdev);
    const QByteArray process = "/proc/" + QByteArray::number(pid);
    const Directory descriptors(AT_FDCWD, (process + "/fd").constData());
    const Directory details(AT_FDCWD, (process + "/fdinfo").constData());
    if (!descriptors.isOpen() || !details.isOpen())
        return false;
    bool found = false;
    ForEachEntry(descriptors.fd(), [&](const char* descriptor) {
        if (found)
            return;
        char target[64] = {};
        const ssize_t length =
            ::readlinkat(descriptors.fd(), descriptor, target, sizeof target - 1);
        if (length < 4 || std::strcmp(target + length - 4, "ptmx") != 0)
            return;
        const QList<QByteArray> lines = ReadSmallFileAt(details.fd(), descriptor).split('\n');
        for (const QByteArray& line : lines) {
            if (!line.startsWith("tty-index:"))
                continue;
            bool ok = false;
            if (line.mid(10).trimmed().toUInt(&ok) == index && ok)
                found = true;
        }
    });
    return found;
}

} // namespace

std::optional<TerminalNode> TerminalNodeAt(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return TerminalNode{info.st_rdev, info.st_dev, info.st_ino};
}

std::vector<std::uint64_t> ControllingTerminals()
{
    std::vector<std::uint64_t> terminals;
    for (const StatLine& process : ProcessesWithTerminal())
        terminals.push_back(process.terminal);
    return terminals;
}

std::optional<TerminalUser> ControllingTerminalUser(const TerminalNode& node)
{
    std::vector<StatLine> users;
    for (StatLine& process : ProcessesWithTerminal())
        if (process.terminal == node.rdev)
            users.push_back(std::move(process));
    // The sessions that have this very node open somewhere.
    std::vector<qint64> holding;
    if (IsPseudoTerminal(node.rdev)) {
        for (const StatLine& process : users)
            if (std::find(holding.begin(), holding.end(), process.session) == holding.end() &&
                HasOpen(process.pid, node))
                holding.push_back(process.session);
    }
    std::optional<TerminalUser> found;
    for (const StatLine& process : users) {
        if (IsPseudoTerminal(node.rdev) &&
            std::find(holding.begin(), holding.end(), process.session) == holding.end())
            continue;
        // A session leader is the best name there is.
        if (process.session == process.pid)
            return TerminalUser{process.program, process.pid};
        if (!found)
            found = TerminalUser{process.program, process.pid};
    }
    return found;
}

std::optional<TerminalUser> OpenElsewhere(const TerminalNode& node)
{
    const qint64 self = qint64(::getpid());
    for (const qint64 pid : ProcessIds()) {
        if (pid != self && HasOpen(pid, node) &&
            !(IsPseudoTerminal(node.rdev) && HoldsMasterOf(pid, node.rdev)))
            return TerminalUser{ProgramOf(pid), pid};
    }
    return std::nullopt;
}

} // namespace quenvor
