#pragma once

#include <QString>

namespace quenvor::service {

/// Why `path` cannot be a USB HID board's node (empty when it may be one). hidapi's own check
/// frees the device before it writes the error there, so the path is checked first.
[[nodiscard]] QString notAHidNode(const QString& path);

} // namespace quenvor::service
