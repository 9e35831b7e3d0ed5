#pragma once

#include <array>
#include <cstdint>

namespace quenvor {

/// Read time-outs in milliseconds, named as on the board's original platform.
struct CommTimeouts {
    std::uint32_t ReadIntervalTimeout = 0;
    std::uint32_t ReadTotalTimeoutMultiplier = 0;
    std::uint32_t ReadTotalTimeoutConstant = 0;
    std::uint32_t WriteTotalTimeoutMultiplier = 0;
    std::uint32_t WriteTotalTimeoutConstant = 0;
    friend bool operator==(const CommTimeouts&, const CommTimeouts&) = default;
};

/// A terminal's settings as the Linux kernel holds them, the real speed included.
struct LineState {
    std::uint32_t iflag = 0;
    std::uint32_t oflag = 0;
    std::uint32_t cflag = 0;
    std::uint32_t lflag = 0;
    std::uint8_t line = 0;
    std::array<std::uint8_t, 19> cc{};
    std::uint32_t ispeed = 0;
    std::uint32_t ospeed = 0;
    friend bool operator==(const LineState&, const LineState&) = default;
};

/// Reads the settings with TCGETS2; false when fd is not a terminal.
[[nodiscard]] bool ReadLineState(int fd, LineState& state);

/// Writes the settings with TCSETS2, at once.
[[nodiscard]] bool WriteLineState(int fd, const LineState& state);

/// Puts the read time-outs into VMIN/VTIME: the total constant, in tenths of a second.
void ApplyTimeouts(LineState& state, const CommTimeouts& timeouts);

/// True for the given speed both ways, 8 data bits, no parity, one stop bit, no flow control.
[[nodiscard]] bool IsEightNoneOne(const LineState& state, std::uint32_t baud);

/// Waits until the kernel has sent everything queued for output, at most the time the queue
/// needs at `baud` plus half a second. Returns false when bytes were still queued then.
bool DrainOutput(int fd, std::uint32_t baud);

} // namespace quenvor
