#include "PortNames.h"

#include "Reasons.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QThread>

#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#ifdef Q_OS_LINUX
#include "Terminals.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#endif

namespace quenvor {

namespace {

bool IsUsbAdapter(const QString& device)
{
    const QString base = device.section(QLatin1Char('/'), -1);
    return base.startsWith(QLatin1String("ttyUSB")) || base.startsWith(QLatin1String("ttyACM"));
}

// "ttyUSB2" before "ttyUSB10": runs of digits compare by value.
bool NaturalLess(const QString& a, const QString& b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype iEnd = i;
            qsizetype jEnd = j;
            while (iEnd < a.size() && a[iEnd].isDigit())
                ++iEnd;
            while (jEnd < b.size() && b[jEnd].isDigit())
                ++jEnd;
            const qulonglong x = a.mid(i, iEnd - i).toULongLong();
            const qulonglong y = b.mid(j, jEnd - j).toULongLong();
            if (x != y)
                return x < y;
            i = iEnd;
            j = jEnd;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

bool IsPrintableAscii(const QByteArray& name)
{
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c > ' ' && c < 0x7f; });
}

#ifdef Q_OS_LINUX
// True when major:minor belongs to a serial or pseudo-terminal driver, from /proc/tty/drivers.
// Consoles, /dev/tty and the pty masters are terminals but not ports.
bool IsSerialTerminal(unsigned int major, unsigned int minor)
{
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    const QList<QByteArray> lines = drivers.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray& type = fields[4];
        if (type != "serial" && type != "pty:slave")
            continue;
        if (fields[2].toUInt() != major)
            continue;
        const QList<QByteArray> range = fields[3].split('-');
        const unsigned int low = range[0].toUInt();
        const unsigned int high = range.size() > 1 ? range[1].toUInt() : low;
        if (minor >= low && minor <= high)
            return true;
    }
    return false;
}

// Looks at a path without opening it: a FIFO or a slow device must not block us here.
QString TerminalDeviceProblem(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        if (errno == EACCES)
            return reasons::PermissionDenied(path);
        return reasons::NoSuchDevice(path);
    }
    if (!S_ISCHR(info.st_mode) || !IsSerialTerminal(major(info.st_rdev), minor(info.st_rdev)))
        return reasons::NotSerial();
    return {};
}
#endif

// Thousands of system calls through udev: tens of milliseconds.
std::vector<SerialPortEntry> ReadSerialPorts()
{
    std::vector<SerialPortEntry> ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : infos) {
        SerialPortEntry entry;
        entry.device = info.systemLocation();
        entry.description = info.description();
        entry.manufacturer = info.manufacturer();
        entry.serialNumber = info.serialNumber();
        if (info.hasVendorIdentifier())
            entry.vendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            entry.productId = info.productIdentifier();
        ports.push_back(std::move(entry));
    }
    return OrderForComNames(std::move(ports));
}

#ifdef Q_OS_LINUX
// What Qt builds the list from: the kernel's terminals, each with an inode number that a device
// plugged in again does not keep, and udev's records of them. One directory listing.
std::optional<QByteArray> PortListFingerprint()
{
    DIR* terminals = ::opendir("/sys/class/tty");
    if (terminals == nullptr)
        return std::nullopt;
    QByteArray fingerprint;
    while (const dirent* entry = ::readdir(terminals)) {
        fingerprint += entry->d_name;
        fingerprint += ' ' + QByteArray::number(qulonglong(entry->d_ino)) + '\n';
    }
    ::closedir(terminals);
    struct stat records {};
    if (::stat("/run/udev/data", &records) == 0)
        fingerprint += QByteArray::number(qlonglong(records.st_mtim.tv_sec)) + '.' +
                       QByteArray::number(qlonglong(records.st_mtim.tv_nsec));
    return fingerprint;
}

// Every "COMn" lookup asks for the list; it is read again only when the terminals have changed.
struct PortListCache {
    std::mutex mutex;
    std::optional<QByteArray> readFrom;
    std::vector<SerialPortEntry> ports;
};

PortListCache& Cache()
{
    static PortListCache cache;
    return cache;
}
#endif

} // namespace

std::vector<SerialPortEntry> OrderForComNames(std::vector<SerialPortEntry> ports)
{
    const auto usbEnd = std::stable_partition(ports.begin(), ports.end(), [](const auto& p) {
        return IsUsbAdapter(p.device);
    });
    std::stable_sort(ports.begin(), usbEnd, [](const auto& a, const auto& b) {
        return NaturalLess(a.device.section(QLatin1Char('/'), -1),
                           b.device.section(QLatin1Char('/'), -1));
    });
    return ports;
}

std::vector<SerialPortEntry> WithoutDevices(std::vector<SerialPortEntry> ports,
                                            const std::vector<std::uint64_t>& taken)
{
#ifdef Q_OS_UNIX
    std::erase_if(ports, [&taken](const SerialPortEntry& port) {
        struct stat info {};
        return ::stat(QFile::encodeName(port.device).constData(), &info) == 0 &&
               std::find(taken.begin(), taken.end(), std::uint64_t(info.st_rdev)) != taken.end();
    });
#else
    Q_UNUSED(taken);
#endif
    return ports;
}

std::vector<SerialPortEntry> SystemSerialPorts()
{
#ifdef Q_OS_LINUX
    std::vector<SerialPortEntry> ports;
    {
        PortListCache& cache = Cache();
        // Held while reading, so that a second caller waits for that reading instead of
        // repeating it.
        const std::lock_guard lock(cache.mutex);
        const std::optional<QByteArray> fingerprint = PortListFingerprint();
        if (!fingerprint || fingerprint != cache.readFrom) {
            cache.ports = ReadSerialPorts();
            cache.readFrom = fingerprint;
        }
        ports = cache.ports;
    }
    if (ports.empty())
        return ports;
    // Who uses a terminal changes without the list changing, so this is asked every time.
    std::vector<std::uint64_t> taken = SystemConsoleDevices();
    const std::vector<std::uint64_t> sessions = ControllingTerminals();
    taken.insert(taken.end(), sessions.begin(), sessions.end());
    return WithoutDevices(std::move(ports), taken);
#else
    return ReadSerialPorts();
#endif
}

void PrefetchSystemSerialPorts()
{
#ifdef Q_OS_LINUX
    // Qt makes the first thread that asks its main thread; that must be the caller.
    (void)QThread::currentThread();
    (void)Cache();
    // Made after the cache, so destroyed before it: at exit a reading still running ends first.
    static std::future<void> reading;
    try {
        reading = std::async(std::launch::async, [] { (void)SystemSerialPorts(); });
    } catch (const std::system_error&) {
        // The first lookup reads the list itself.
    }
#endif
}

std::optional<int> ComNumber(const QByteArray& name)
{
    if (name.size() < 4 || !name.left(3).toUpper().startsWith("COM"))
        return std::nullopt;
    const QByteArray digits = name.mid(3);
    if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    return digits.toInt();
}

ResolvedPort ResolvePortName(const QByteArray& name, const PortLister& listPorts)
{
    ResolvedPort result;
    if (name.isEmpty()) {
        result.reason = QStringLiteral("no port name");
        return result;
    }
#ifndef Q_OS_WIN
    if (!IsPrintableAscii(name)) {
        result.reason = QStringLiteral("not a valid port name");
        return result;
    }
    QString path;
    if (const std::optional<int> n = ComNumber(name)) {
        const QString shown = QString::fromLatin1(name);
        const std::vector<SerialPortEntry> ports = listPorts();
        if (*n < 1 || std::size_t(*n) > ports.size()) {
            result.reason = QStringLiteral("no serial port %1 on this machine").arg(shown);
            return result;
        }
        result.entry = ports[std::size_t(*n) - 1];
        path = result.entry->device;
    } else {
        const QString text = QString::fromLatin1(name);
        if (text.split(QLatin1Char('/')).contains(QLatin1String(".."))) {
            result.reason = QStringLiteral("not a valid port name");
            return result;
        }
        if (text.startsWith(QLatin1Char('/'))) {
            // A link elsewhere (a board's stable name, say) counts by what it points at.
            if (!text.startsWith(QLatin1String("/dev/")) &&
                !QFileInfo(text).canonicalFilePath().startsWith(QLatin1String("/dev/"))) {
                result.reason = QStringLiteral("not a device under /dev");
                return result;
            }
            path = text;
        } else {
            path = QStringLiteral("/dev/") + text;
        }
    }
#ifdef Q_OS_LINUX
    result.reason = TerminalDeviceProblem(path);
#endif
    if (result.reason.isEmpty())
        result.device = path;
    return result;
#else
    Q_UNUSED(listPorts);
    Q_UNUSED(IsPrintableAscii);
    result.device = QString::fromLatin1(name);
    return result;
#endif
}

QString DescribePort(const SerialPortEntry& entry)
{
    QString text = entry.device;
    if (!entry.description.isEmpty())
        text += QStringLiteral(", ") + entry.description;
    if (entry.vendorId && entry.productId)
        text += QStringLiteral(" (USB %1:%2)")
                    .arg(*entry.vendorId, 4, 16, QLatin1Char('0'))
                    .arg(*entry.productId, 4, 16, QLatin1Char('0'));
    return text;
}

} // namespace quenvor
