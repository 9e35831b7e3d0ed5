#include "SharedLine.h"

#include <algorithm>
#include <utility>

namespace quenvor::service {

/// One board's end of a shared line.
class SharedLineMember final : public Line {
public:
    explicit SharedLineMember(std::shared_ptr<SharedLine> shared) : shared_(std::move(shared))
    {
        shared_->members_ << this;
    }
    ~SharedLineMember() override
    {
        shared_->close(this);
        shared_->leave(this);
    }

    void setFraming(std::uint32_t baud, char parity) override
    {
        shared_->baud_ = baud;
        shared_->line_->setFraming(baud, parity);
    }
    bool open(const QString& device) override { return shared_->open(this, device); }
    void write(const QByteArray& bytes) override { shared_->write(this, bytes); }
    void close() override { shared_->close(this); }
    QString reason() const override { return shared_->line_->reason(); }
    bool missing() const override { return shared_->line_->missing(); }
    void watch(const QString& device) override { shared_->watch(device); }
    bool waitingForTurn() const override { return !pending_.isEmpty(); }
    void release() override { shared_->release(this); }
    std::optional<Clock::Instant> nextDue() const override { return shared_->nextDue(); }
    void runDue() override { shared_->nextTurn(); }

private:
    friend class SharedLine;
    std::shared_ptr<SharedLine> shared_;
    QByteArray pending_; ///< written while another board had the turn
    bool open_ = false;
};

std::shared_ptr<SharedLine> SharedLine::make(std::unique_ptr<Line> line, Clock& clock)
{
    return std::shared_ptr<SharedLine>(new SharedLine(std::move(line), clock));
}

SharedLine::SharedLine(std::unique_ptr<Line> line, Clock& clock)
    : line_(std::move(line)), clock_(clock)
{
    connect(line_.get(), &Line::lost, this, &SharedLine::lineLost);
    connect(line_.get(), &Line::deviceMayBeBack, this, [this] {
        for (SharedLineMember* member : QList(members_))
            emit member->deviceMayBeBack();
    });
    connect(line_.get(), &Line::received, this, [this](const QByteArray& bytes) {
        // Bytes while no board has the turn answer nobody that still waits: dropped, and the
        // line is not silent yet.
        if (turn_)
            emit turn_->received(bytes);
        else
            silence();
    });
}

SharedLine::~SharedLine()
{
    if (open_)
        line_->close();
}

std::unique_ptr<Line> SharedLine::member(const std::shared_ptr<SharedLine>& shared)
{
    return std::make_unique<SharedLineMember>(shared);
}

bool SharedLine::open(SharedLineMember* member, const QString& device)
{
    if (!open_ && !line_->open(device))
        return false;
    open_ = true;
    member->open_ = true;
    return true;
}

void SharedLine::write(SharedLineMember* member, const QByteArray& bytes)
{
    if (!open_ || !member->open_)
        return;
    if (!turn_ && waiting_.isEmpty() && clock_.steady() >= quietUntil_)
        turn_ = member;
    if (turn_ == member) {
        line_->write(bytes);
        return;
    }
    // Never more than a board's few frames wait; beyond that it is not waiting for an answer,
    // and what it wrote is lost as on a line that drops it. Its confirmation then fails.
    if (member->pending_.size() + bytes.size() > WaitingLimit)
        return;
    member->pending_ += bytes;
    if (!waiting_.contains(member))
        waiting_ << member;
}

void SharedLine::release(SharedLineMember* member)
{
    if (turn_ != member)
        return;
    turn_ = nullptr;
    silence();
    nextTurn();
}

void SharedLine::silence()
{
    // 3.5 characters of 11 bits; above 19200 baud a fixed 1.75 ms, as Modbus RTU has it.
    const qint64 micros =
        baud_ > 19200 ? 1750 : (qint64(35) * 11 * 1'000'000 + 10 * baud_ - 1) / (10 * baud_);
    quietUntil_ = clock_.steady() + Clock::Instant{micros};
}

std::optional<Clock::Instant> SharedLine::nextDue() const
{
    if (turn_ || waiting_.isEmpty())
        return std::nullopt;
    return quietUntil_;
}

void SharedLine::nextTurn()
{
    if (clock_.steady() < quietUntil_)
        return;
    while (!turn_ && !waiting_.isEmpty()) {
        SharedLineMember* next = waiting_.takeFirst();
        if (next->pending_.isEmpty())
            continue;
        turn_ = next;
        line_->write(std::exchange(next->pending_, {}));
        emit next->turnTaken();
    }
}

void SharedLine::close(SharedLineMember* member)
{
    member->open_ = false;
    member->pending_.clear();
    waiting_.removeAll(member);
    if (turn_ == member) {
        turn_ = nullptr;
        silence();
        nextTurn();
    }
    if (open_ && std::none_of(members_.cbegin(), members_.cend(),
                              [](const SharedLineMember* m) { return m->open_; })) {
        open_ = false;
        line_->close();
    }
}

void SharedLine::leave(SharedLineMember* member)
{
    members_.removeAll(member);
}

void SharedLine::watch(const QString& device)
{
    if (watched_)
        return;
    watched_ = true;
    line_->watch(device);
}

void SharedLine::lineLost(const QString& reason)
{
    // The device went for every board on it; the first to open it again opens it anew.
    open_ = false;
    line_->close();
    turn_ = nullptr;
    waiting_.clear();
    const QList<SharedLineMember*> members = members_;
    for (SharedLineMember* member : members) {
        member->pending_.clear();
        if (!std::exchange(member->open_, false))
            continue;
        // A board's handler may destroy other members (a reload): only those still here hear it.
        if (members_.contains(member))
            emit member->lost(reason);
    }
}

} // namespace quenvor::service
