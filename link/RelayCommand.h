#pragma once

#include <QByteArray>

namespace quenvor {

/// A relay on the board, 1 to 16.
using RelayNumber = int;

/// The four or five ASCII bytes of one board command.
using CommandBytes = QByteArray;

inline constexpr RelayNumber FirstRelay = 1;
inline constexpr RelayNumber LastRelay = 16;
/// How many relays today's board has; the panel and its commands count with this one.
inline constexpr int RelayCount = LastRelay - FirstRelay + 1;
/// The most relays a board of any type has (the others' counts go up to it).
inline constexpr int MaxRelays = 32;

/// "NN+//" or "NN-//", the relay number zero-padded to two digits.
[[nodiscard]] CommandBytes RelayCommand(RelayNumber n, bool on);

/// "on//" or "off//".
[[nodiscard]] CommandBytes AllCommand(bool on);

} // namespace quenvor
