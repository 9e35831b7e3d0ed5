#pragma once

#include <QString>

namespace quenvor::service {

/// Why the system unit's user could not read the file at `path`, such as "is mode 0600, owned by
/// root:root"; empty when it could, or when the file is not there (its reader says so). The unit
/// runs as a dynamic user whose only group is dialout, with ProtectHome= and PrivateTmp=.
[[nodiscard]] QString whyTheUnitCannotRead(const QString& path);

} // namespace quenvor::service
