#pragma once

#include "Types.h"
#include "WireQueue.h"

#include <QList>

#include <array>
#include <optional>

namespace quenvor::service {

/// A state per relay, or none: what the engine knows of a board (none: unknown), or what a
/// request wants (none: leave the relay alone).
using RelayStates = std::array<std::optional<bool>, RelayCount>;

/// What a request becomes on the wire.
struct Plan {
    /// Every relay the plan sets, with its state: the request's, plus the interlock partners it
    /// switches off.
    RelayStates targets{};
    QList<WireCommand> commands;
};

/// The commands that take a board from `current` to `target`, moving no relay through a state it
/// is neither in nor going to:
/// - a relay without a target is never touched, unless it is known to be in the state an
///   all-command sets;
/// - an all-command stands in for single commands only where every relay it covers is going to
///   its state or known to be in it already, so that no relay moves twice;
/// - switching on a relay of an interlock switches its partners off first (unless they are known
///   off or named in the request), and every off leaves before any on.
/// `resend` sends every targeted relay's command, even where it is known to be there already: a
/// board that lost power is repaired that way.
[[nodiscard]] Plan planCommands(const RelayStates& current, const RelayStates& target,
                                const QList<QList<int>>& interlocks, bool resend, Source source);

} // namespace quenvor::service
