#include "SignalEvents.h"
#include "VirtualBoard.h"

#include <QCommandLineParser>
#include <QCoreApplication>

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
        "about malformed commands and about a line not set to 14400 8N1."));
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
    parser.addOptions({script, quiet, realPace, link, help, version});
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
    QObject::connect(&signalEvents, &SignalEvents::caught, &application, [&](int signal) {
        if (signal != SIGUSR1) {
            QCoreApplication::quit();
            return;
        }
        // SIGUSR1 pulls the board out and plugs it in again, on a new pty.
        if (const QString problem = board.Replug(); !problem.isEmpty()) {
            std::fprintf(stderr, "quenvor-board: cannot plug in again: %s\n", qPrintable(problem));
            QCoreApplication::exit(int(BoardExit::NoTerminal));
        }
    });
    board.Start();
    const int exitCode = QCoreApplication::exec();
    board.Stop();
    return exitCode;
}
