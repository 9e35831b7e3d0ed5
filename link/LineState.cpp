/*
 * Reads, checks and writes a terminal's settings through termios2, and watches or empties its
 * output queue. LineState is a plain copy of the kernel's structure: ReadLineState fills it,
 * ApplyTimeouts and RawLineState work on it in memory, and the device sees a change only through
 * WriteLineState. The two checks judge such a copy, so settings have to be read back after a write
 * to learn what the driver kept.
 */
#include "LineState.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quenvor {

bool ReadLineState(int fd, LineState& state)
{
    termios2 raw{};
    if (::ioctl(fd, TCGETS2, &raw) != 0)
        return false;
    state.iflag = raw.c_iflag;
    state.oflag = raw.c_oflag;
    state.cflag = raw.c_cflag;
    state.lflag = raw.c_lflag;
    state.line = raw.c_line;
    // The copies here and in WriteLineState need both arrays to be equally long, or one would run
    // past its end.
    static_assert(sizeof(raw.c_cc) == sizeof(state.cc));
    std::copy(std::begin(raw.c_cc), std::end(raw.c_cc), state.cc.begin());
    state.ispeed = raw.c_ispeed;
    state.ospeed = raw.c_ospeed;
    return true;
}

bool WriteLineState(int fd, const LineState& state)
{
    termios2 raw{};
    raw.c_iflag = state.iflag;
    raw.c_oflag = state.oflag;
    raw.c_cflag = state.cflag;
    raw.c_lflag = state.lflag;
    raw.c_line = state.line;
    std::copy(state.cc.begin(), state.cc.end(), std::begin(raw.c_cc));
    raw.c_ispeed = state.ispeed;
    raw.c_ospeed = state.ospeed;
    return ::ioctl(fd, TCSETS2, &raw) == 0;
}

void ApplyTimeouts(LineState& state, const CommTimeouts& timeouts)
{
    // A read returns what has come, or nothing after the total constant.
    state.cc[VMIN] = 0;
    // VTIME is one byte counting tenths of a second: 250 ms becomes 2, anything under 100 ms
    // becomes 0 (no wait), and 25500 ms or more stays at 255.
    state.cc[VTIME] =
        std::uint8_t(std::min<std::uint32_t>(255, timeouts.ReadTotalTimeoutConstant / 100));
}

bool IsEightNoneOne(const LineState& state, std::uint32_t baud)
{
    return IsEightBitsOneStop(state, baud, 'N');
}

bool IsEightBitsOneStop(const LineState& state, std::uint32_t baud, char parity)
{
    // A letter other than 'E' or 'O' counts as no parity.
    const std::uint32_t parityBits = parity == 'E' ? PARENB : parity == 'O' ? PARENB | PARODD : 0;
    return state.ospeed == baud && state.ispeed == baud && (state.cflag & CSIZE) == CS8 &&
           (state.cflag & (PARENB | PARODD)) == parityBits &&
           (state.cflag & (CSTOPB | CRTSCTS)) == 0 && (state.iflag & (IXON | IXOFF)) == 0;
}

LineState RawLineState(LineState state, std::uint32_t baud, char parity)
{
    state.iflag &= ~std::uint32_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                  IXOFF | IXANY | INPCK);
    state.oflag &= ~std::uint32_t(OPOST);
    state.lflag &= ~std::uint32_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    state.cflag &= ~std::uint32_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
    // BOTHER, set for output and again shifted for input, makes the kernel take the speeds from
    // ospeed and ispeed instead of a fixed rate code.
    state.cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    if (parity == 'E' || parity == 'O')
        state.cflag |= PARENB | (parity == 'O' ? PARODD : 0);
    state.ispeed = baud;
    state.ospeed = baud;
    // A blocking read, should anyone make one, gives up after 100 ms.
    state.cc[VMIN] = 0;
    state.cc[VTIME] = 1;
    return state;
}

int QueuedOutput(int fd)
{
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0)
        return 0;
    return std::max(queued, 0);
}

bool DrainOutputUntil(int fd, std::chrono::steady_clock::time_point deadline)
{
    // No tcdrain(): it has no deadline, and a wedged adapter would hold us for ever.
    while (QueuedOutput(fd) > 0) {
        // The clock is read only while bytes remain, so an empty queue gives true even after the
        // deadline.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void DiscardOutput(int fd)
{
    (void)::ioctl(fd, TCFLSH, TCOFLUSH);
}

} // namespace quenvor
