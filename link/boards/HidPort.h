#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace quenvor {

/// Where a USB HID relay board is: the id it reports or the path of its hidraw node.
struct HidPort {
    QString id;   ///< the 5-character id the board reports; empty when a path is given
    QString path; ///< "/dev/hidraw0"; empty when an id is given
};

/// The vendor and product ids the "USBRelayN" boards come with.
inline constexpr unsigned short HidRelayVendor = 0x16c0;
inline constexpr unsigned short HidRelayProduct = 0x05df;
/// How many characters a board's id has.
inline constexpr int HidIdLength = 5;

/// Whether `port` names a USB HID board ("hid:...") rather than a serial device.
[[nodiscard]] bool isHidPort(QStringView port);
/// "hid:ABCDE" or "hid:/dev/hidrawN"; nullopt, with `problem` set, when it is neither.
[[nodiscard]] std::optional<HidPort> parseHidPort(QStringView port, QString* problem = nullptr);

} // namespace quenvor
