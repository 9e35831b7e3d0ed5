#pragma once

#include <QString>

class QTemporaryDir;

namespace quenvor::testing {

/// Copies `program` into `place` where any user may run it (the build tree may be out of
/// others' reach), for the cases that run as an unprivileged user. Returns the copy's path.
[[nodiscard]] QString CopyForEveryone(const QString& program, const QTemporaryDir& place);

/// Times the event loop woke up while it ran on its own for `ms`, with one timer to end it: a
/// notifier that keeps firing shows here.
[[nodiscard]] int WakeUpsWhileIdle(int ms);

} // namespace quenvor::testing
