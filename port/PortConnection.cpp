#include "PortConnection.h"

#include "ListenFile.h"

#include <QLoggingCategory>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace quenvor {

namespace {

LineEnvironment LineEnvironmentOf(const PortEnvironment& environment)
{
    LineEnvironment line = environment.line;
#ifdef Q_OS_LINUX
    line.writeLineSettings = environment.writeLineSettings;
#endif
    return line;
}

// When quenvord serves the device, where to reach it instead.
QString ServiceNote(const QString& device)
{
    for (const QString& directory : ListenFileDirectories()) {
        const std::optional<ListenInfo> info = ReadListenFile(directory);
        if (!info)
            continue;
        if (const ListenInfo::Board* board = info->boardOn(device))
            return QStringLiteral("; quenvord serves it as board \"%1\", its page is %2 "
                                  "(quenvor --service %2 --board %1 drives it)")
                .arg(board->name, info->urls.constFirst());
    }
    return {};
}

} // namespace

void PortNameBuffer::Assign(QByteArrayView text, qsizetype limit)
{
    bytes_.fill('\0');
    const qsizetype count = std::min({limit, text.size(), qsizetype(bytes_.size()) - 1});
    for (qsizetype i = 0; i < count && text[i] != '\0'; ++i)
        bytes_[std::size_t(i)] = text[i];
}

QByteArray PortNameBuffer::Text() const
{
    return QByteArray(bytes_.data());
}

PortConnection::PortConnection(QObject* parent) : PortConnection(PortEnvironment{}, parent) {}

PortConnection::PortConnection(PortEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)),
      line_(new SerialLine(LineEnvironmentOf(environment_), this))
{
    connect(line_, &SerialLine::lost, this, [this](const QString& reason) {
        // The dead device is let go at once, descriptor and lock, so that an adapter plugged
        // back gets its old name again; PortName stays for the next try.
        report(line_->release());
        emit portLost(reason);
    });
}

void PortConnection::report(qint64 undelivered) const
{
    // Nothing the window can still do about it, but it is never dropped without a word.
    if (undelivered > 0)
        qCWarning(lcLink).nospace() << resolvedDevice_ << ": " << undelivered
                                    << " bytes of commands never reached the line";
}

PortConnection::~PortConnection()
{
    ClosePort();
}

HandleState PortConnection::PortHandleState() const
{
    if (!openTried_)
        return HandleState::None;
    return line_->status() == LineStatus::Closed ? HandleState::Failed : HandleState::Open;
}

QString PortConnection::FailureReason() const
{
    return nameProblem_.isEmpty() ? line_->reason() + serviceNote_ : nameProblem_;
}

PortOutcome PortConnection::OpenPort()
{
    nameProblem_.clear();
    const ResolvedPort resolved = ResolvePortName(PortName.Text(), environment_.listPorts);
    resolvedDevice_ = resolved.entry ? DescribePort(*resolved.entry) : resolved.device;
    bool opened = false;
    if (resolved.ok())
        opened = line_->open(resolved.device);
    else
        nameProblem_ = resolved.reason;
    openTried_ = true;
    serviceNote_ = !opened && line_->heldElsewhere() ? ServiceNote(resolved.device) : QString();

    // A worker for every open, the failed ones included.
    worker_ = std::make_unique<IdleWorker>(environment_.startThread);
    return opened ? PortOutcome::PortOpened : PortOutcome::PortFailed;
}

void PortConnection::SendCommand(const CommandBytes& bytes)
{
    (void)line_->write(bytes);
}

void PortConnection::ClosePort()
{
    std::unique_ptr<IdleWorker> stopping = std::move(worker_);
    if (stopping)
        stopping->Terminate();
    if (openTried_) {
        environment_.sleep(CloseWait);
        undeliveredAtClose_ = line_->release();
        report(undeliveredAtClose_);
        openTried_ = false;
    }
    // Asked to end before the wait, the worker has returned by now; this frees it.
    stopping.reset();
}

} // namespace quenvor
