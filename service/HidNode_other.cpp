#include "HidNode.h"

namespace quenvor::service {

QString notAHidNode(const QString& path)
{
    // hidapi's paths here are its own names, not files.
    (void)path;
    return {};
}

} // namespace quenvor::service
