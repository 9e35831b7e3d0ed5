/*
 * Chooses a board's line class from the port's text alone, and hands the caller its ownership.
 */
#include "PortLine.h"

#include "HidPort.h"
#include "ServiceHidLine.h"
#include "ServiceSerialLine.h"

namespace quenvor::service {

std::unique_ptr<Line> lineForPort(const QString& port)
{
    if (isHidPort(port))
        return std::make_unique<ServiceHidLine>();
    return std::make_unique<ServiceSerialLine>();
}

} // namespace quenvor::service
