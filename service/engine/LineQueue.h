#pragma once

#include "Clock.h"
#include "Types.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <chrono>
#include <cstdint>

namespace quenvor::service {

class Line;
}
namespace quenvor {
class BoardFrames;
}
namespace quenvor::service {

/// One command on its way to the board.
struct LineCommand {
    enum class Kind { Relay, All };
    Kind kind = Kind::Relay;
    int relay = 0; ///< Relay: 1 to the board's count
    bool on = false;
    Source source = Source::Http; ///< who caused it, for the log
    /// Leaves only after everything queued before it: an interlocked relay's "on" must follow
    /// the "off" of its partners.
    bool afterWaiting = false;
    /// The board type's frames; none: today's board.
    const BoardFrames* frames = nullptr;

    [[nodiscard]] QByteArray bytes() const;
    friend bool operator==(const LineCommand&, const LineCommand&) = default;
};

/// Writes commands at the pace of the line (10 bits a byte at 14400 baud), one command at a time,
/// and coalesces what waits: a newer command for a relay takes the waiting one's place (so that
/// a relay asked for again and again still reaches the line; one marked afterWaiting moves to
/// the end instead), and an all-command replaces everything waiting. So at most 17 commands
/// ever wait, and a request reaches the line within their time, however fast requests come.
/// Merging only drops commands (an all-command waits only at the front), so each relay gets a
/// subsequence of the commands pushed for it, ending with the last: it never adds a move.
class LineQueue : public QObject {
    Q_OBJECT
public:
    static constexpr int BaudRate = 14400;
    static constexpr int BitsPerByte = 10;
    /// How early a write may go before the line has finished the previous command.
    static constexpr Clock::Instant Slack{1000};

    LineQueue(Clock& clock, QObject* parent = nullptr);

    /// Where the bytes go; nullptr drops what waits and stops writing.
    void setLine(Line* line);
    /// Holds every write while the board is being read; false lets them go.
    void setHeld(bool held);
    /// The line's speed, for its pace (BaudRate unless told otherwise).
    void setBaud(std::uint32_t baud) { baud_ = baud; }
    void push(const LineCommand& command);
    /// Forgets what waits (the link went down).
    void clear();

    [[nodiscard]] qsizetype waiting() const { return waiting_.size(); }
    /// Whether a command that sets `relay` (from 1) still waits.
    [[nodiscard]] bool waitingFor(int relay) const;
    /// When the line finishes what was written last.
    [[nodiscard]] Clock::Instant busyUntil() const { return busyUntil_; }
    /// How long `bytes` take on the line at BaudRate.
    [[nodiscard]] static Clock::Instant duration(qsizetype bytes);
    /// How long `bytes` take on this queue's line.
    [[nodiscard]] Clock::Instant lineTime(qsizetype bytes) const;
    /// Time until everything waiting has been written, at the line's pace.
    [[nodiscard]] Clock::Instant backlog() const;

    /// Writes what is due; the engine calls it when the clock wakes.
    void service();
    /// When the next write is due, if anything waits.
    [[nodiscard]] std::optional<Clock::Instant> nextDue() const;

signals:
    /// A command left for the line.
    void written(const quenvor::service::LineCommand& command);
    /// Something waits; the owner should wake the clock at nextDue().
    void wakeNeeded();

private:
    Clock& clock_;
    Line* line_ = nullptr;
    QList<LineCommand> waiting_;
    Clock::Instant busyUntil_{0};
    std::uint32_t baud_ = BaudRate;
    bool held_ = false;
};

} // namespace quenvor::service
