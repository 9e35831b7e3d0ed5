#include "CtlArguments.h"
#include "ListenFile.h"
#include "Reasons.h"
#include "SerialLine.h"
#include "ServiceClient.h"
#include "SignalEvents.h"
#include "TypedBoard.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>

using namespace quenvor;
using namespace quenvor::ctl;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// At most this much line time waits ahead of the board, so that a signal stops a batch soon.
constexpr milliseconds Lead{1000};
// What the line may be late by, on top of its own time at 14400 baud, before it counts as stuck.
constexpr milliseconds Margin{2000};

// Ten bits a byte at 14400 baud, to the microsecond: whole milliseconds would run the pacing
// 14 % fast for a five-byte command.
std::chrono::microseconds LineTime(qint64 bytes)
{
    return std::chrono::microseconds(bytes * 10'000'000 / SerialLine::BaudRate);
}

QString NotSentText(qint64 count)
{
    return count == 1 ? QStringLiteral("1 command was not sent")
                      : QStringLiteral("%1 commands were not sent").arg(count);
}

int CommandCount(const CtlAction& action)
{
    return action.kind == ActionKind::Pulse || action.kind == ActionKind::Cycle ? 2 : 1;
}

// Hands the actions to the line no faster than 14400 baud takes them, and keeps count of what
// reached it.
class Sender {
public:
    Sender(SerialLine& line, bool verbose, QTextStream& out, const SignalEvents& stop)
        : line_(line), verbose_(verbose), out_(out), stop_(stop)
    {
    }

    // False once the line is lost or stuck, or a signal came.
    [[nodiscard]] bool Carry(const CtlAction& action)
    {
        queuedOfAction_ = 0;
        switch (action.kind) {
        case ActionKind::On:
            return Send(RelayCommand(action.relay, true));
        case ActionKind::Off:
            return Send(RelayCommand(action.relay, false));
        case ActionKind::AllOn:
            return Send(AllCommand(true));
        case ActionKind::AllOff:
            return Send(AllCommand(false));
        case ActionKind::Pulse:
            // A signal or a stuck line may cut the pulse short, but never leave it on.
            return Hold(action.relay, true, action.hold);
        case ActionKind::Cycle:
            // Cut short, a power cycle still ends with the load powered again.
            return Hold(action.relay, false, action.hold);
        case ActionKind::Toggle:
            // Refused with its reason before the port is opened: the board never tells its state.
            return false;
        }
        return false;
    }

    // Waits for the line to take all that was queued, as long as 14400 baud needs plus a margin.
    void Finish()
    {
        while (line_.status() == LineStatus::Open && line_.pendingBytes() > 0 && !stuck_) {
            if (Clock::now() > lineFree_ + Margin) {
                stuck_ = true;
                break;
            }
            (void)line_.flush(milliseconds(100));
        }
    }

    // Of the commands queued, those whose bytes did not all reach the line.
    [[nodiscard]] qint64 NotSent(qint64 undeliveredBytes) const
    {
        const qint64 delivered = written_ - undeliveredBytes;
        return qint64(std::count_if(ends_.begin(), ends_.end(),
                                    [delivered](qint64 end) { return end > delivered; }));
    }

    [[nodiscard]] bool Stuck() const { return stuck_; }
    /// Commands of the last action begun that were queued.
    [[nodiscard]] int QueuedOfAction() const { return queuedOfAction_; }

private:
    enum class WaitFor { Time, Room };

    // The relay to `first` for `hold`, then back: a pulse or a power cycle. Once the first
    // command is queued the second always follows, even when a signal cuts the wait short.
    [[nodiscard]] bool Hold(RelayNumber relay, bool first, milliseconds hold)
    {
        const CommandBytes back = RelayCommand(relay, !first);
        if (!Send(RelayCommand(relay, first)))
            return false;
        // The relay switches when a command's last byte arrives: the second command is held
        // back only by what its own bytes do not cover.
        const auto gap = hold - LineTime(back.size());
        if (gap.count() > 0)
            WaitUntil(lineFree_ + gap, WaitFor::Time);
        return Queue(back) && SignalEvents::Caught() == 0;
    }

    [[nodiscard]] bool Send(const CommandBytes& bytes)
    {
        if (SignalEvents::Caught() != 0)
            return false;
        WaitUntil(lineFree_ - Lead, WaitFor::Room);
        if (stuck_ || SignalEvents::Caught() != 0)
            return false;
        return Queue(bytes);
    }

    [[nodiscard]] bool Queue(const CommandBytes& bytes)
    {
        if (!line_.write(bytes))
            return false;
        written_ += bytes.size();
        ends_.push_back(written_);
        ++queuedOfAction_;
        lineFree_ = std::max(lineFree_, Clock::now()) + LineTime(bytes.size());
        if (verbose_)
            out_ << QString::fromLatin1(bytes) << "  " << bytes.toHex(' ') << Qt::endl;
        return true;
    }

    // Runs the event loop, so that queued bytes leave as the line takes them, until `until`;
    // for Room also until our own queue is within the lead. A signal or a loss cuts it short.
    void WaitUntil(Clock::time_point until, WaitFor what)
    {
        const qint64 leadBytes = SerialLine::BaudRate / 10 * Lead.count() / 1000;
        for (;;) {
            if (SignalEvents::Caught() != 0 || line_.status() != LineStatus::Open)
                return;
            const Clock::time_point now = Clock::now();
            const bool full = what == WaitFor::Room && line_.pendingBytes() > leadBytes;
            if (now >= until && !full)
                return;
            if (full && now > lineFree_ + Margin) {
                stuck_ = true;
                return;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(until - now);
            QEventLoop waiting;
            QTimer::singleShot(full ? milliseconds(20) : std::max(left, milliseconds(1)),
                               Qt::PreciseTimer, &waiting, &QEventLoop::quit);
            QObject::connect(&line_, &SerialLine::lost, &waiting, &QEventLoop::quit);
            QObject::connect(&stop_, &SignalEvents::caught, &waiting, &QEventLoop::quit);
            waiting.exec();
        }
    }

    SerialLine& line_;
    bool verbose_;
    QTextStream& out_;
    const SignalEvents& stop_;
    // When the line will have sent all that was queued, at 14400 baud.
    Clock::time_point lineFree_ = Clock::now();
    qint64 written_ = 0;
    std::vector<qint64> ends_; // where each queued command ends, in bytes written
    bool stuck_ = false;
    int queuedOfAction_ = 0;
};

// Waits for another program to let go of the port: woken when a lock file comes or goes, and
// once a second for holders that leave none.
bool OpenWaiting(SerialLine& line, const QString& device, std::chrono::milliseconds wait,
                 const SignalEvents& stop)
{
    if (line.open(device))
        return true;
    if (!line.heldElsewhere() || wait.count() == 0 || SignalEvents::Caught() != 0)
        return false;
    QEventLoop waiting;
    QFileSystemWatcher watcher;
    QTimer retry;
    const QString lockPath = SerialLine::LockFilePath(device);
    const auto tryAgain = [&] {
        if (line.status() == LineStatus::Open)
            return;
        if (line.open(device) || !line.heldElsewhere()) {
            waiting.quit();
            return;
        }
        // The next holder's lock file is a new file to watch.
        if (!lockPath.isEmpty() && !watcher.files().contains(lockPath))
            (void)watcher.addPath(lockPath);
    };
    QObject::connect(&watcher, &QFileSystemWatcher::fileChanged, &waiting, tryAgain);
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, &waiting, tryAgain);
    QObject::connect(&retry, &QTimer::timeout, &waiting, tryAgain);
    QObject::connect(&stop, &SignalEvents::caught, &waiting, &QEventLoop::quit);
    QTimer::singleShot(wait, &waiting, &QEventLoop::quit);
    if (!lockPath.isEmpty())
        (void)watcher.addPaths({QFileInfo(lockPath).path(), lockPath});
    retry.start(1000);
    // The holder may have gone while the watches were set up.
    tryAgain();
    if (line.status() != LineStatus::Open)
        waiting.exec();
    return line.status() == LineStatus::Open;
}

// quenvord holds its boards' ports for good: the way to them is its API, at the address and
// under the board name it publishes where it can.
QString HeldHint(const SerialLine& line, const QString& device)
{
    if (!line.heldElsewhere())
        return {};
    for (const QString& directory : ListenFileDirectories()) {
        const std::optional<ListenInfo> info = ReadListenFile(directory);
        if (!info || info->urls.isEmpty())
            continue;
        if (const ListenInfo::Board* board = info->boardOn(device))
            return QStringLiteral("; quenvord serves it as board \"%1\": go through it with "
                                  "--url %2 --board %1")
                .arg(board->name, info->urls.constFirst());
    }
    if (line.reason().contains(QLatin1String("quenvord")))
        return QStringLiteral("; go through it with --url URL (or set QUENVOR_URL)");
    if (line.reason() == reasons::InUse())
        return QStringLiteral("; is it held by quenvord? then use --url URL");
    return {};
}

CtlExit SendActions(const CtlRequest& request, QTextStream& out, QTextStream& err,
                    const SignalEvents& stop)
{
    const auto failed = [&](const QString& reason) {
        err << "quenvorctl: " << QString::fromLocal8Bit(request.port) << ": " << reason << Qt::endl;
        return CtlExit::PortFailed;
    };
    const ResolvedPort resolved = ResolvePortName(request.port, SystemSerialPorts);
    if (!resolved.ok())
        return failed(resolved.reason);
    SerialLine line;
    if (!OpenWaiting(line, resolved.device, request.wait, stop))
        return failed(line.reason() + HeldHint(line, resolved.device));
    Sender sender(line, request.verbose, out, stop);
    // A signal stops new actions; what was sent still leaves before the line is restored.
    std::size_t carried = 0;
    while (carried < request.actions.size() && sender.Carry(request.actions[carried]))
        ++carried;
    sender.Finish();
    const qint64 undelivered = line.release();
    const bool lost = !line.reason().isEmpty();
    if (lost || sender.Stuck() || undelivered > 0) {
        qint64 notSent = sender.NotSent(undelivered);
        // Left out because the line failed, not because a signal asked.
        if ((lost || sender.Stuck()) && carried < request.actions.size()) {
            notSent += CommandCount(request.actions[carried]) - sender.QueuedOfAction();
            for (std::size_t i = carried + 1; i < request.actions.size(); ++i)
                notSent += CommandCount(request.actions[i]);
        }
        const QString reason =
            lost ? line.reason() : QStringLiteral("the line stopped taking bytes");
        return failed(notSent > 0 ? reason + QStringLiteral("; ") + NotSentText(notSent) : reason);
    }
    // A closed output stopped none of the actions; it is reported now.
    if (out.status() != QTextStream::Ok) {
        err << "quenvorctl: cannot write the output" << Qt::endl;
        return CtlExit::OutputFailed;
    }
    return CtlExit::Done;
}

CtlExit Run(QTextStream& out, QTextStream& err, const SignalEvents& stop)
{
    if (WantsService(QCoreApplication::arguments()))
        return RunThroughService(QCoreApplication::arguments(), out, err, stop);
    CtlArguments arguments;
    const CtlRequest request = arguments.Parse(QCoreApplication::arguments());
    switch (request.mode) {
    case CtlMode::Help:
        out << arguments.HelpText();
        return CtlExit::Done;
    case CtlMode::Version:
        out << QCoreApplication::applicationName() << ' ' << QCoreApplication::applicationVersion()
            << Qt::endl;
        return CtlExit::Done;
    case CtlMode::BadUsage:
        err << "quenvorctl: " << request.error << '\n' << UsageLine() << Qt::endl;
        return CtlExit::BadUsage;
    case CtlMode::List: {
        const QStringList lines = PortListLines(SystemSerialPorts());
        for (const QString& line : lines)
            out << line << '\n';
        if (lines.isEmpty())
            err << "quenvorctl: no serial ports found" << Qt::endl;
        out.flush();
        return CtlExit::Done;
    }
    case CtlMode::MakeToken:
        out << MakeToken() << Qt::endl;
        return out.status() == QTextStream::Ok ? CtlExit::Done : CtlExit::OutputFailed;
    case CtlMode::Send:
        if (!request.type.isEmpty())
            return SendTyped(request, out, err);
        return SendActions(request, out, err, stop);
    }
    return CtlExit::BadUsage;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quenvorctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUENVOR_VERSION));
#ifdef SIGPIPE
    // A reader that went away is seen as a failed write, not as the end of the program.
    SignalEvents::Ignore(SIGPIPE);
#endif
    // Caught from here on; an action under way is finished before the program ends.
    const SignalEvents signalsCaught;
    QTextStream out(stdout);
    QTextStream err(stderr);
    try {
        const CtlExit exit = Run(out, err, signalsCaught);
        // A lease's holder ends by a signal, as its help says, and that is its success.
        if (exit == CtlExit::Released)
            return int(CtlExit::Done);
        if (const int signal = SignalEvents::Caught(); signal != 0)
            return 128 + signal;
        return int(exit);
    } catch (const std::exception& error) {
        err << "quenvorctl: " << QString::fromLocal8Bit(error.what()) << Qt::endl;
        return int(CtlExit::PortFailed);
    }
}
