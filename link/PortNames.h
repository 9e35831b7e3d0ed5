#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quenvor {

/// The panel's port selector keeps the first six characters of a typed name; the buffer takes
/// no more.
inline constexpr qsizetype PortNameLimit = 6;

/// One serial port the machine reports, as far as Qt knows it.
struct SerialPortEntry {
    QString device; ///< path to open, such as "/dev/ttyUSB0"
    QString description;
    QString manufacturer;
    QString serialNumber;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
};

/// Lists the machine's serial ports; tests hand in their own.
using PortLister = std::function<std::vector<SerialPortEntry>()>;

/// The machine's serial ports, numbered for "COMn": USB adapters first in natural name order,
/// then every other port in the order Qt reports them. On Linux the list is read again only when
/// the machine's terminals have changed since the last reading, and terminals in use as the
/// console or as a session's terminal are left out.
[[nodiscard]] std::vector<SerialPortEntry> SystemSerialPorts();

/// Starts reading the machine's port list on a thread of its own, so that the first "COMn"
/// lookup finds it read. Call it from the main thread, as early as possible.
void PrefetchSystemSerialPorts();

/// The ports whose device is none of `taken` (device numbers).
[[nodiscard]] std::vector<SerialPortEntry>
WithoutDevices(std::vector<SerialPortEntry> ports, const std::vector<std::uint64_t>& taken);

/// Puts ports into "COMn" order (see SystemSerialPorts).
[[nodiscard]] std::vector<SerialPortEntry> OrderForComNames(std::vector<SerialPortEntry> ports);

/// Where a port name leads: a device to open, or the reason there is none.
struct ResolvedPort {
    QString device;                      ///< empty when the name cannot be used
    QString reason;                      ///< for people, set when device is empty
    std::optional<SerialPortEntry> entry; ///< the listed port a "COMn" name picked
    [[nodiscard]] bool ok() const { return !device.isEmpty(); }
};

/// Maps a typed name to a device. Except on Windows, "COMn" (any case, n >= 1) is the n-th listed
/// port and any other name is a device under /dev (on Linux, a serial terminal); on Windows the
/// name goes to Qt unchanged.
/// The port list is read only for a "COMn" name.
[[nodiscard]] ResolvedPort ResolvePortName(const QByteArray& name, const PortLister& listPorts);

/// The n in "COMn" (any case), or nothing when the name has another form.
[[nodiscard]] std::optional<int> ComNumber(const QByteArray& name);

/// One line for people: the device, its description and its USB IDs where known.
[[nodiscard]] QString DescribePort(const SerialPortEntry& entry);

} // namespace quenvor
