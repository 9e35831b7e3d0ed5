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
    state.cc[VTIME] = std::uint8_t(std::min<std::uint32_t>(255, timeouts.ReadTotalTimeoutConstant / 100));
}

bool IsEightNoneOne(const LineState& state, std::uint32_t baud)
{
    return state.ospeed == baud && state.ispeed == baud && (state.cflag & CSIZE) == CS8 &&
           (state.cflag & (PARENB | CSTOPB | CRTSCTS)) == 0 && (state.iflag & (IXON | IXOFF)) == 0;
}

bool DrainOutput(int fd, std::uint32_t baud)
{
    int atStart = 0;
    if (::ioctl(fd, TIOCOUTQ, &atStart) != 0)
        return true;
    // Ten bits a byte on an 8N1 line; the margin covers the UART and USB latency.
    const auto limit = std::chrono::milliseconds(500 + 10'000LL * std::max(atStart, 0) / baud);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0)
            return true;
        if (queued <= 0) {
            // The queue is empty; tcdrain() now only waits for the UART's own FIFO.
            ::ioctl(fd, TCSBRK, 1);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace quenvor
