#pragma once

#include "LineQueue.h"
#include "Types.h"

#include <QList>

#include <array>
#include <optional>

namespace quenvor::service {

/// A state per relay, or none: what the engine knows of a board (none: unknown), or what a
/// request wants (none: leave the relay alone). Only the board's own relays are used.
using RelayStates = std::array<std::optional<bool>, MaxRelays>;

/// Relays wired normally closed: their "on" is the coil's off.
using Inversions = std::array<bool, MaxRelays>;

/// What a request becomes on the line.
struct Plan {
    /// Every relay the plan sets, with its state: the request's, plus the interlock partners it
    /// switches off.
    RelayStates targets{};
    QList<LineCommand> commands;
};

/// The commands that take a board from `current` to `target`, moving no relay through a state it
/// is neither in nor going to:
/// - a relay without a target is never touched, unless it is known to be in the state an
///   all-command sets;
/// - an all-command stands in for single commands only where every relay it covers is going to
///   its state or known to be in it already, so that no relay moves twice;
/// - states are the load's: an inverted relay's "on" is sent as the coil's off, and an
///   all-command is used only where the board's relays are all inverted or none is, so that it
///   means the same for every relay it touches;
/// - switching on a relay of an interlock switches its partners off first (unless they are known
///   off or named in the request), and every off leaves before any on.
/// `resend` sends every targeted relay's command, even where it is known to be there already: a
/// board that lost power is repaired that way.
/// `frames` are the board type's (none: today's board): an all-command is used only where the
/// type has one, costs are the type's bytes, and the board has the type's count of relays (16
/// without frames).
[[nodiscard]] Plan planCommands(const RelayStates& current, const RelayStates& target,
                                const QList<QList<int>>& interlocks, const Inversions& inverted,
                                bool resend, Source source,
                                const quenvor::BoardFrames* frames = nullptr);

} // namespace quenvor::service
