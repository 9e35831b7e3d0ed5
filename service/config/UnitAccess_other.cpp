#include "UnitAccess.h"

namespace quenvor::service {

// Units and their dynamic users are systemd's, on Linux.
QString whyTheUnitCannotRead(const QString&)
{
    return {};
}

} // namespace quenvor::service
