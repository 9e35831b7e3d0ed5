#pragma once

#include "Line.h"

#include <QString>

#include <memory>

namespace quenvor::service {

/// The line for a board's port: a USB HID board for "hid:..." ports, a serial line otherwise.
[[nodiscard]] std::unique_ptr<Line> lineForPort(const QString& port);

} // namespace quenvor::service
