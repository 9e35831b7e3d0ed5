/*
 * Carries out a request on a serial board of a named type. The type, its size and the relay
 * numbers are checked before the port is opened; then the actions go out in order, the relay
 * states are read if asked for, and the line is released. Commands and reads both pass through one
 * exchange, which writes a frame and waits in a local event loop for an answer the frames accept.
 * Failures travel as text, where empty means success, and the first one ends the run.
 */
#include "TypedBoard.h"

#include "BoardType.h"
#include "PortNames.h"
#include "SerialLine.h"

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace quenvor::ctl {

namespace {

using std::chrono::milliseconds;

// How long a board has to answer, besides the line's time for the bytes; asked twice.
constexpr milliseconds AnswerTime{500};
constexpr int Attempts = 2;
// More than any answer of any type.
constexpr qsizetype LongestAnswer = 1024;

// Borrows the line, the frames and the output by reference, so all three must outlive the session;
// SendTyped creates or receives them before it.
class TypedSession {
public:
    TypedSession(SerialLine& line, const BoardFrames& frames, bool verbose, QTextStream& out)
        : line_(line), frames_(frames), verbose_(verbose), out_(out)
    {
    }

    // Writes `bytes` and, where the type answers, waits until `done` says the answer is whole.
    // Empty when it went (and was confirmed), else why not.
    QString exchange(const QByteArray& bytes, const std::function<QString(QByteArrayView)>& check)
    {
        QString why;
        for (int attempt = 0; attempt < Attempts; ++attempt) {
            if (!line_.write(bytes))
                return line_.reason();
            if (verbose_)
                out_ << hexBytes(bytes) << Qt::endl;
            // With no check there is nothing to wait for: the bytes are written once, and success
            // means only that the line accepted them.
            if (!check)
                return {};
            // Fresh for each attempt, so pieces of a failed first answer are not joined to the
            // second.
            QByteArray answer;
            QEventLoop waiting;
            QTimer deadline;
            deadline.setSingleShot(true);
            QObject::connect(&deadline, &QTimer::timeout, &waiting, &QEventLoop::quit);
            QObject::connect(&line_, &SerialLine::lost, &waiting, &QEventLoop::quit);
            const auto connection = QObject::connect(&line_, &SerialLine::received, &waiting,
                                                     [&](const QByteArray& got) {
                                                         // The size is tested before adding, so one piece may
                                                         // overshoot: 1000 bytes held and 100 more make 1100,
                                                         // after which nothing is added.
                                                         if (answer.size() < LongestAnswer)
                                                             answer += got;
                                                         // An answer may come in pieces, so all that has
                                                         // arrived is checked again after each one. A partial
                                                         // or wrong answer does not end the wait; the
                                                         // deadline does.
                                                         if (check(answer).isEmpty())
                                                             waiting.quit();
                                                     });
            // The line time covers the request plus 16 bytes and is scaled from 14400 baud to the
            // type's rate: at 9600 it grows by half. Multiplying before dividing matters, as 14400
            // / 115200 alone would be zero in integers.
            deadline.start(SerialLine::LineTime(bytes.size() + 16) * 14400 /
                               frames_.type().line.baud +
                           AnswerTime);
            waiting.exec();
            QObject::disconnect(connection);
            // A lost line ends the wait too, and is reported at once instead of using up the
            // second attempt.
            if (line_.status() != LineStatus::Open)
                return line_.reason();
            // The wait may have ended by the deadline, so the verdict is taken here, on everything
            // received. After the last attempt this reason is what the caller gets.
            why = check(answer);
            if (why.isEmpty()) {
                if (verbose_)
                    out_ << "  " << hexBytes(answer) << Qt::endl;
                return {};
            }
        }
        return why.isEmpty() ? QStringLiteral("no answer from %1").arg(frames_.who()) : why;
    }

    // Picks the check by type: a board that confirms commands is held to an answer matching these
    // very bytes, any other gets them unconfirmed.
    QString command(const QByteArray& bytes)
    {
        if (!frames_.type().answersCommands)
            return exchange(bytes, {});
        return exchange(bytes, [this, &bytes](QByteArrayView answer) {
            return frames_.checkAnswer(bytes, answer);
        });
    }

    // Tries the fewest frames first: one frame for all relays, then one pattern (the full mask for
    // on, 0 for off), then a command per relay. An empty frame means the type has no such form.
    QString switchAll(bool on)
    {
        if (const QByteArray all = frames_.all(on); !all.isEmpty())
            return command(all);
        if (const QByteArray pattern = frames_.pattern(on ? allRelaysMask(frames_.relays()) : 0);
            !pattern.isEmpty())
            return command(pattern);
        // Stops at the first failure: if relay 3 fails, relays 1 and 2 stay switched.
        for (int relay = 1; relay <= frames_.relays(); ++relay) {
            if (QString why = command(frames_.relay(relay, on)); !why.isEmpty())
                return why;
        }
        return {};
    }

    // Merges the answers to all requests into one mask, relay 1 in the lowest bit: 0x0001 from one
    // step and 0x0100 from the next give 0x0101, relays 1 and 9. On failure `on` may hold only
    // some steps, so it counts only when the result is empty.
    QString read(std::uint32_t& on)
    {
        const QList<QByteArray> requests = frames_.readRequests();
        on = 0;
        for (int step = 0; step < requests.size(); ++step) {
            BoardReading reading;
            const QString why = exchange(requests[step], [&](QByteArrayView answer) {
                // The check also keeps what it parsed. It runs on partial answers too, but the
                // exchange's last call sees the whole answer, and that reading stands.
                reading = frames_.parseRead(step, answer);
                return reading.reason;
            });
            if (!why.isEmpty())
                return why;
            on |= reading.on;
        }
        return {};
    }

private:
    SerialLine& line_;
    const BoardFrames& frames_;
    bool verbose_;
    QTextStream& out_;
};

// Runs an event loop instead of sleeping, so that the line's events are still handled during a
// hold.
void Wait(milliseconds time)
{
    QEventLoop waiting;
    QTimer::singleShot(time, Qt::PreciseTimer, &waiting, &QEventLoop::quit);
    waiting.exec();
}

} // namespace

CtlExit SendTyped(const CtlRequest& request, QTextStream& out, QTextStream& err)
{
    const QString port = QString::fromLocal8Bit(request.port);
    const auto usage = [&](const QString& problem) {
        err << "quenvorctl: " << problem << Qt::endl;
        return CtlExit::BadUsage;
    };
    const BoardType* type = findBoardType(request.type);
    if (!type)
        return usage(QStringLiteral("no board type \"%1\"; the types are %2")
                         .arg(request.type, boardTypeNames()));
    if (!type->serial())
        return usage(QStringLiteral("a %1 board is not on a serial port; quenvord drives it")
                         .arg(QLatin1StringView(type->name)));
    // A Modbus board comes set to address 1.
    const int address =
        request.address == 0 && type->identity == BoardIdentity::BusAddress ? 1 : request.address;
    QString problem;
    const std::unique_ptr<BoardFrames> frames =
        makeBoardFrames(*type, request.relays, address, &problem);
    if (!frames)
        return usage(problem);
    for (const CtlAction& action : request.actions) {
        // All-on and all-off name no relay. The rest are checked before anything is sent, so a bad
        // number in the last action cannot leave the earlier ones done.
        const bool perRelay = action.kind != ActionKind::AllOn && action.kind != ActionKind::AllOff;
        if (perRelay && action.relay > frames->relays())
            return usage(QStringLiteral("relay %1: this %2 board has relays 1 to %3 (--relays N)")
                             .arg(action.relay)
                             .arg(QLatin1StringView(type->name))
                             .arg(frames->relays()));
    }
    if (request.get && !type->readsBack)
        return usage(QStringLiteral("get: a %1 board never answers, so it cannot be read back; "
                                    "only what was sent to it is known (quenvord keeps that: "
                                    "--url URL get)")
                         .arg(QLatin1StringView(type->name)));

    const auto failed = [&](const QString& reason) {
        err << "quenvorctl: " << port << ": " << reason << Qt::endl;
        return CtlExit::PortFailed;
    };
    const ResolvedPort resolved = ResolvePortName(request.port, SystemSerialPorts);
    if (!resolved.ok())
        return failed(resolved.reason);
    SerialLine line;
    line.setFraming(type->line.baud, type->line.parity);
    if (!line.open(resolved.device))
        return failed(line.reason());
    TypedSession session(line, *frames, request.verbose, out);
    std::size_t carried = 0;
    QString why;
    // The count goes up before `why` is tested, so a failed action is included: if the second of
    // five fails, `carried` is 2 and three are reported as not carried out.
    for (; carried < request.actions.size() && why.isEmpty(); ++carried) {
        const CtlAction& action = request.actions[carried];
        switch (action.kind) {
        case ActionKind::On:
        case ActionKind::Off:
            why = session.command(frames->relay(action.relay, action.kind == ActionKind::On));
            break;
        case ActionKind::AllOn:
        case ActionKind::AllOff:
            why = session.switchAll(action.kind == ActionKind::AllOn);
            break;
        case ActionKind::Pulse:
        case ActionKind::Cycle: {
            // A pulse goes on then off, a cycle off then on. The hold starts when the first
            // command returns, which for a confirming type is after its answer.
            const bool first = action.kind == ActionKind::Pulse;
            why = session.command(frames->relay(action.relay, first));
            if (why.isEmpty()) {
                Wait(action.hold);
                why = session.command(frames->relay(action.relay, !first));
            }
            break;
        }
        case ActionKind::Toggle:
            why = QStringLiteral("toggle works through quenvord only");
            break;
        }
    }
    if (!why.isEmpty()) {
        (void)line.release();
        const qsizetype left = qsizetype(request.actions.size() - carried);
        return failed(
            left > 0 ? QStringLiteral("%1; %2 more actions were not carried out").arg(why).arg(left)
                     : why);
    }
    // Read after the actions, so the states shown are those they led to.
    if (request.get) {
        std::uint32_t on = 0;
        if (const QString readWhy = session.read(on); !readWhy.isEmpty()) {
            (void)line.release();
            return failed(readWhy);
        }
        for (int relay = 1; relay <= frames->relays(); ++relay)
            out << QStringLiteral("%1  %2").arg(relay, 2).arg(
                       (on >> (relay - 1)) & 1 ? QStringLiteral("on") : QStringLiteral("off"))
                << '\n';
        // Flushed here so that a failed write shows in the stream's status below.
        out.flush();
    }
    // What the board does not answer leaves with the release; what stays is not delivered.
    if (const qint64 undelivered = line.release(); undelivered > 0 || !line.reason().isEmpty())
        return failed(line.reason().isEmpty()
                          ? QStringLiteral("%1 bytes were not sent").arg(undelivered)
                          : line.reason());
    // Tested last: the actions are done by now, and a port failure takes precedence over lost
    // output.
    if (out.status() != QTextStream::Ok) {
        err << "quenvorctl: cannot write the output" << Qt::endl;
        return CtlExit::OutputFailed;
    }
    return CtlExit::Done;
}

} // namespace quenvor::ctl
