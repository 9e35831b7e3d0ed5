#pragma once

#include "CtlArguments.h"
#include "SignalEvents.h"

#include <QStringList>
#include <QTextStream>

namespace quenvor::ctl {

/// Whether this command line goes to quenvord: --url given, or QUENVOR_URL set and no port.
[[nodiscard]] bool WantsService(const QStringList& arguments);

/// quenvorctl through quenvord's HTTP API: the same actions, plus "get [--json]",
/// "set 5=on 7=off" and "history [N]"; "on N --lease 30s" renews the lease until `stop` catches
/// a signal (then Released). Exit status: 0 done, 2 bad usage or refused, 3 the service or the
/// board's link is down.
[[nodiscard]] CtlExit RunThroughService(const QStringList& arguments, QTextStream& out,
                                        QTextStream& err, const SignalEvents& stop);

} // namespace quenvor::ctl
