#pragma once

#include "Clock.h"
#include "Line.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace quenvor::service {

class SharedLineMember;

/// One device that several boards on a bus share (RS-485 boards told apart by address): it is
/// opened once, and one board at a time has the turn, from its request until it has the answer
/// or gives up. So no frame is cut into another's, and an answer reaches the board that asked.
/// Between turns the line stays silent for 3.5 characters, as Modbus RTU marks a frame's end;
/// bytes that come then (a late answer to a board that gave up) are dropped and the silence
/// starts again, so they never reach the next board.
class SharedLine final : public QObject {
    Q_OBJECT
public:
    /// The most a board that waits for its turn may have written meanwhile.
    static constexpr qsizetype WaitingLimit = 4096;

    /// Shares `line`, which is not open yet.
    [[nodiscard]] static std::shared_ptr<SharedLine> make(std::unique_ptr<Line> line,
                                                          Clock& clock);
    ~SharedLine() override;

    /// A line for one more board on the bus.
    [[nodiscard]] static std::unique_ptr<Line> member(const std::shared_ptr<SharedLine>& shared);

private:
    friend class SharedLineMember;
    SharedLine(std::unique_ptr<Line> line, Clock& clock);

    bool open(SharedLineMember* member, const QString& device);
    void write(SharedLineMember* member, const QByteArray& bytes);
    void close(SharedLineMember* member);
    void release(SharedLineMember* member);
    void watch(const QString& device);
    void leave(SharedLineMember* member);
    void nextTurn();
    void lineLost(const QString& reason);
    /// The line must stay silent from now for 3.5 characters before anyone speaks.
    void silence();
    [[nodiscard]] std::optional<Clock::Instant> nextDue() const;

    std::unique_ptr<Line> line_;
    Clock& clock_;
    std::uint32_t baud_ = 9600;
    Clock::Instant quietUntil_{0};
    QList<SharedLineMember*> members_;
    QList<SharedLineMember*> waiting_; ///< for the turn, first come first
    SharedLineMember* turn_ = nullptr;
    bool open_ = false;
    bool watched_ = false;
};

} // namespace quenvor::service
