#pragma once

#include "CtlArguments.h"

#include <QTextStream>

namespace quenvor::ctl {

/// Carries out `request`'s actions on a board of another type than today's (`request.type`), in
/// its own frames: each command it confirms is waited for, and `get` reads it back where the type
/// can answer.
[[nodiscard]] CtlExit SendTyped(const CtlRequest& request, QTextStream& out, QTextStream& err);

} // namespace quenvor::ctl
