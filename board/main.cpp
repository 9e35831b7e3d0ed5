#include "BoardType.h"
#include "HidPort.h"
#include "SignalEvents.h"
#include "UhidBoard.h"
#include "VirtualBoard.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace quenvor;

namespace {

enum class BoardExit { Done = 0, NoTerminal = 1, BadUsage = 2, NoSignals = 3 };

int BadUsage(const QString& problem)
{
    std::fprintf(stderr,
                 "quenvor-board: %s\nusage: quenvor-board [--script | --quiet] [--real-pace] "
                 "[--link PATH]\n",
                 qPrintable(problem));
    return int(BoardExit::BadUsage);
}

// What is typed at the board, a line at a time (a line longer than any command is dropped),
// and the signals: SIGUSR1 pulls the board out and plugs it in again, any other ends the loop.
// Runs the event loop.
template <typename Board>
int Play(Board& board, SignalEvents& signalEvents)
{
    QSocketNotifier typed(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray typedLine;
    QObject::connect(&typed, &QSocketNotifier::activated, &typed, [&] {
        char chunk[256];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            typed.setEnabled(false);
            return;
        }
        typedLine.append(chunk, got);
        for (qsizetype end; (end = typedLine.indexOf('\n')) >= 0; typedLine.remove(0, end + 1)) {
            const QString problem = board.AtTheBoard(QString::fromLocal8Bit(typedLine.first(end)));
            if (!problem.isEmpty())
                std::fprintf(stderr, "quenvor-board: %s\n", qPrintable(problem));
        }
        if (typedLine.size() > 256)
            typedLine.clear();
    });
    QObject::connect(&signalEvents, &SignalEvents::caught, &typed, [&](int signal) {
        if (signal != SIGUSR1) {
            QCoreApplication::quit();
            return;
        }
        if (const QString problem = board.Replug(); !problem.isEmpty()) {
            std::fprintf(stderr, "quenvor-board: cannot plug in again: %s\n", qPrintable(problem));
            QCoreApplication::exit(int(BoardExit::NoTerminal));
        }
    });
    return QCoreApplication::exec();
}

// A usb-hid board is no pty: the kernel makes it a USB device through /dev/uhid.
int PlayUhidBoard(int relays, const QByteArray& id, bool script, SignalEvents& signalEvents)
{
    UhidBoard board(relays, id, script);
    if (const QString problem = board.Open(); !problem.isEmpty()) {
        std::fprintf(stderr, "quenvor-board: cannot make a USB HID board: %s\n",
                     qPrintable(problem));
        return int(BoardExit::NoTerminal);
    }
    return Play(board, signalEvents);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    // Ctrl+C, SIGTERM and a closed terminal end the event loop normally; SIGUSR1 replugs.
    SignalEvents signalEvents(SignalEvents::QuitSignals() << SIGUSR1);
    if (!signalEvents.Problem().isEmpty()) {
        std::fprintf(stderr, "quenvor-board: %s\n", qPrintable(signalEvents.Problem()));
        return int(BoardExit::NoSignals);
    }
    // A closed output is a failed write, which ends the board; not a signal that kills it.
    SignalEvents::Ignore(SIGPIPE);
    QCoreApplication::setApplicationName(QStringLiteral("quenvor-board"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUENVOR_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A 16-channel relay board in software, on a pseudo-terminal. It prints the port name to\n"
        "type into the port selector, then shows every relay command that reaches it and warns\n"
        "about malformed commands and about a line not set to 14400 8N1.\n"
        "With --type it plays a board of another family, answering its questions. Lines on the\n"
        "standard input act at the board: \"on N [ADDRESS]\" and \"off N [ADDRESS]\" switch a\n"
        "relay as its own button would, \"silent\" makes the board stop taking and answering\n"
        "anything, \"answer\" brings it back; \"silent ADDRESS\" and \"answer ADDRESS\" do so for\n"
        "one Modbus board of several on the line."));
    const QCommandLineOption script(
        QStringLiteral("script"),
        QStringLiteral("Print the port name, then one line per command or warning."));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Print the port name and nothing else."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version."));
    const QCommandLineOption realPace(
        QStringLiteral("real-pace"),
        QStringLiteral("Take bytes only as fast as a 14400 8N1 line carries them."));
    const QCommandLineOption link(
        QStringLiteral("link"),
        QStringLiteral("Keep a symbolic link at PATH to the pty, pointed at the new one after a "
                       "replug (SIGUSR1) and removed at the end, so that one path follows the "
                       "board."),
        QStringLiteral("PATH"));
    const QCommandLineOption type(
        QStringLiteral("type"),
        QStringLiteral("The board's family: %1 (default standard).").arg(boardTypeNames()),
        QStringLiteral("TYPE"));
    const QCommandLineOption relays(QStringLiteral("relays"),
                                    QStringLiteral("How many relays it has, where the type "
                                                   "allows a choice."),
                                    QStringLiteral("N"));
    const QCommandLineOption address(
        QStringLiteral("address"),
        QStringLiteral("Its bus address (modbus-rtu, default 1); repeated, several boards share "
                       "the line."),
        QStringLiteral("N"));
    const QCommandLineOption id(
        QStringLiteral("id"),
        QStringLiteral("The id it reports, for types that report one (numato: 8 characters, "
                       "default 00001234; usb-hid: 5 characters, default QUENV)."),
        QStringLiteral("ID"));
    parser.addOptions({type, relays, address, id, script, quiet, realPace, link, help, version});
    if (!parser.parse(QCoreApplication::arguments()))
        return BadUsage(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return int(BoardExit::Done);
    }
    if (parser.isSet(version)) {
        std::printf("quenvor-board %s\n", QUENVOR_VERSION);
        return int(BoardExit::Done);
    }
    if (!parser.positionalArguments().isEmpty())
        return BadUsage(QStringLiteral("unexpected argument \"%1\"")
                            .arg(parser.positionalArguments().constFirst()));
    if (parser.isSet(script) && parser.isSet(quiet))
        return BadUsage(QStringLiteral("--script and --quiet exclude each other"));

    const BoardType* boardType = &standardBoardType();
    if (parser.isSet(type)) {
        boardType = findBoardType(parser.value(type));
        if (!boardType)
            return BadUsage(QStringLiteral("no board type \"%1\"; the types are %2")
                                .arg(parser.value(type), boardTypeNames()));
    }
    if (boardType->family == BoardFamily::UsbHid) {
        bool ok = true;
        const int count =
            parser.isSet(relays) ? parser.value(relays).toInt(&ok) : boardType->defaultRelays;
        if (!ok || !boardType->allowsRelays(count))
            return BadUsage(QStringLiteral("a usb-hid board has 1, 2, 4 or 8 relays, not \"%1\"")
                                .arg(parser.value(relays)));
        const QString boardId = parser.isSet(id) ? parser.value(id) : QStringLiteral("QUENV");
        QString problem;
        if (!parseHidPort(QStringLiteral("hid:") + boardId, &problem) || boardId.startsWith(u'/'))
            return BadUsage(QStringLiteral("--id takes the 5 characters the board reports"));
        if (parser.isSet(address) || parser.isSet(realPace) || parser.isSet(link))
            return BadUsage(QStringLiteral("a usb-hid board has no address, pace or link"));
        return PlayUhidBoard(count, boardId.toLatin1(), !parser.isSet(quiet), signalEvents);
    }
    std::unique_ptr<BoardPersona> persona;
    if (boardType->family != BoardFamily::Standard) {
        bool ok = true;
        const int count = parser.isSet(relays) ? parser.value(relays).toInt(&ok) : 0;
        if (!ok)
            return BadUsage(QStringLiteral("--relays takes a number"));
        QList<int> addresses;
        for (const QString& value : parser.values(address)) {
            addresses << value.toInt(&ok);
            if (!ok)
                return BadUsage(QStringLiteral("--address takes a number"));
        }
        if (addresses.isEmpty())
            addresses << (boardType->identity == BoardIdentity::BusAddress ? 1 : 0);
        QString problem;
        persona = makeBoardPersona(*boardType, count, addresses, problem);
        if (!persona)
            return BadUsage(problem);
        if (parser.isSet(id)) {
            if (boardType->identity != BoardIdentity::ReportedId)
                return BadUsage(QStringLiteral("a %1 board reports no id")
                                    .arg(QLatin1StringView(boardType->name)));
            persona->setId(parser.value(id).toLatin1());
        }
    } else if (parser.isSet(relays) || parser.isSet(address) || parser.isSet(id)) {
        return BadUsage(QStringLiteral("--relays, --address and --id go with --type"));
    }

    BoardDisplay display = BoardDisplay::Live;
    // Redrawing in place only makes sense on a terminal; a pipe or a file gets lines.
    if (parser.isSet(script) || !::isatty(STDOUT_FILENO))
        display = BoardDisplay::Script;
    if (parser.isSet(quiet))
        display = BoardDisplay::Quiet;

    VirtualBoard board(display);
    if (const QString problem = board.Open(); !problem.isEmpty()) {
        std::fprintf(stderr, "quenvor-board: cannot make a pseudo-terminal: %s\n",
                     qPrintable(problem));
        return int(BoardExit::NoTerminal);
    }
    if (parser.isSet(link)) {
        if (const QString problem = board.KeepLink(parser.value(link)); !problem.isEmpty()) {
            std::fprintf(stderr, "quenvor-board: cannot keep the link %s: %s\n",
                         qPrintable(parser.value(link)), qPrintable(problem));
            return int(BoardExit::NoTerminal);
        }
    }
    board.SetRealPace(parser.isSet(realPace));
    if (persona)
        board.SetPersona(std::move(persona));
    board.Start();
    const int exitCode = Play(board, signalEvents);
    board.Stop();
    return exitCode;
}
