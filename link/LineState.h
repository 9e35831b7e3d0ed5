#pragma once

#include <array>
#include <chrono>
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

/// True for the given speed both ways, 8 data bits, `parity` ('N', 'E' or 'O'), one stop bit,
/// no flow control.
[[nodiscard]] bool IsEightBitsOneStop(const LineState& state, std::uint32_t baud, char parity);

/// The settings a relay line runs with: `state` made raw, 8 data bits, `parity` and one stop bit
/// at `baud` both ways, no flow control, and reads that return at once.
[[nodiscard]] LineState RawLineState(LineState state, std::uint32_t baud, char parity = 'N');

/// Bytes in the kernel's output queue, or 0 when the driver does not say.
[[nodiscard]] int QueuedOutput(int fd);

/// Waits until the kernel has sent everything queued for output, at most until `deadline`.
/// Returns false when bytes were still queued then.
bool DrainOutputUntil(int fd, std::chrono::steady_clock::time_point deadline);

/// Throws away whatever the kernel still holds for output.
void DiscardOutput(int fd);

} // namespace quenvor
