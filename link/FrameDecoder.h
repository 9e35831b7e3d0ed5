#pragma once

#include "RelayCommand.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

namespace quenvor {

/// What a run of bytes on the line meant to the board.
enum class FrameKind {
    RelayOn,
    RelayOff,
    AllOn,
    AllOff,
    UnknownRelay, ///< a relay command for a number the board does not have
    StrayBytes,   ///< bytes that belong to no command
};

/// One command, or one run of bytes that is none, as it came off the line.
struct DecodedFrame {
    FrameKind kind = FrameKind::StrayBytes;
    RelayNumber relay = 0; ///< for RelayOn, RelayOff and UnknownRelay: the number as sent
    QByteArray bytes;
    friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
};

/// Reads the command stream the way the board does. Bytes that cannot be part of a command are
/// reported as stray as soon as that is certain, so the next good command always decodes.
class FrameDecoder {
public:
    /// Takes the bytes that have come and returns what they complete, in order. A command may be
    /// split over any number of calls; stray bytes are reported at the latest when a call ends.
    [[nodiscard]] std::vector<DecodedFrame> Feed(QByteArrayView bytes);

    /// The start of a command still waiting for its remaining bytes.
    [[nodiscard]] QByteArray Pending() const { return pending_; }

private:
    QByteArray pending_;
};

/// For people: "relay 5 on", "all off", "unknown relay 17 in "17+//"",
/// "stray bytes "x." (78 0d)".
[[nodiscard]] QString DescribeFrame(const DecodedFrame& frame);

} // namespace quenvor
