/*
 * Runs the relay service from command line to exit code. Options are settled first, then the
 * configuration is loaded, and a good one is handed to the Service, whose start is reported to
 * systemd once it succeeds. From then on the event loop holds control: a hang-up signal loads the
 * same file again and offers it to the running service, while another caught signal ends the loop,
 * after which the service is stopped. The check, the start and the reload share one load closure,
 * but each treats an expired certificate in its own way.
 */
#include "Config.h"
#include "Service.h"
#include "ServiceApplication.h"
#include "SignalEvents.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef QUENVOR_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

using quenvor::SignalEvents;
using namespace quenvor::service;

namespace {

/// quenvord's exit codes (documented in quenvord(8)).
enum class Exit {
    Done = 0,        ///< stopped by a signal, or --help, --version, a good --check-config
    Failed = 1,      ///< anything unforeseen
    BadConfig = 2,   ///< bad command line or configuration
    CannotServe = 3, ///< cannot listen, or the state directory cannot be made
};

void notify(const char* state)
{
#ifdef QUENVOR_HAVE_SYSTEMD
    // The 0 keeps NOTIFY_SOCKET in the environment, so the later calls (reloading, ready again,
    // stopping) still reach systemd; a 1 would unset it after the first. Without that variable the
    // call does nothing.
    sd_notify(0, state);
#else
    Q_UNUSED(state);
#endif
}

// Either sign is enough: a non-empty CONFIGURATION_DIRECTORY, or the real user id 0. The answer
// picks the system-wide default paths below and, under --check-config, whether
// unreadableByTheUnit() is asked.
bool runAsSystemService()
{
#ifdef Q_OS_UNIX
    return !qEnvironmentVariableIsEmpty("CONFIGURATION_DIRECTORY") || ::getuid() == 0;
#else
    return false;
#endif
}

QString defaultConfigFile()
{
    // systemd joins several directories with colons and the first one counts: "/etc/a:/etc/b"
    // gives "/etc/a/quenvord.conf". An unset variable gives an empty string and falls through.
    const QString systemd = qEnvironmentVariable("CONFIGURATION_DIRECTORY").section(u':', 0, 0);
    if (!systemd.isEmpty())
        return systemd + QStringLiteral("/quenvord.conf");
    if (runAsSystemService())
        return QStringLiteral("/etc/quenvor/quenvord.conf");
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/quenvor/quenvord.conf");
}

QString defaultStateFile()
{
    // Decided apart from the configuration directory: with CONFIGURATION_DIRECTORY set and this
    // one unset, the result is the /var/lib path even for a user other than root.
    const QString systemd = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    if (!systemd.isEmpty())
        return systemd + QStringLiteral("/state.json");
    if (runAsSystemService())
        return QStringLiteral("/var/lib/quenvor/state.json");
    // An empty XDG_STATE_HOME counts as unset.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/quenvor/state.json");
}

void say(const QString& text)
{
    // Messages go to stderr, which leaves stdout to the answers that were asked for. The text is
    // an argument, not the format, so a percent sign in a path prints as it is.
    std::fprintf(stderr, "quenvord: %s\n", qPrintable(text));
    std::fflush(stderr);
}

} // namespace

int main(int argc, char* argv[])
{
    ServiceApplication application(argc, argv);
    // A signal that comes while the service starts waits in the loop for it to run.
    SignalEvents signalEvents;
    // Without signal handling neither a reload nor an orderly stop could be asked for, so the
    // start ends here.
    if (!signalEvents.Problem().isEmpty()) {
        say(signalEvents.Problem());
        return int(Exit::Failed);
    }
#ifdef SIGXFSZ
    // A file size limit fails the write, as a full disk does, instead of ending the service.
    SignalEvents::Ignore(SIGXFSZ);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("quenvord"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUENVOR_VERSION));
    // Gives qWarning() lines the prefix that say() writes by itself, so both look alike in the
    // log.
    qSetMessagePattern(QStringLiteral("quenvord: %{if-warning}warning: %{endif}"
                                      "%{if-critical}error: %{endif}%{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The relay service: owns the boards, keeps what was commanded, and serves it over HTTP."));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral("Read the configuration from FILE (default: %1).").arg(defaultConfigFile()),
        QStringLiteral("FILE"));
    const QCommandLineOption checkOption(
        QStringLiteral("check-config"),
        QStringLiteral("Check the configuration and exit: 0 when good, 2 with the line and the "
                       "problem."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help."));
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Show the version."));
    parser.addOptions({configOption, checkOption, helpOption, versionOption});
    // parse() only reports, where process() would print and exit with a code of its own; an
    // unknown option or a missing FILE has to end with 2.
    if (!parser.parse(QCoreApplication::arguments())) {
        say(parser.errorText() + QStringLiteral("; see quenvord --help"));
        return int(Exit::BadConfig);
    }
    // Help and version come before the checks on positional arguments and configuration, so
    // "quenvord --help extra" still prints the help, even beside a broken configuration file.
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::fputs("\nExit status: 0 stopped or done, 1 unforeseen failure, 2 bad command line or\n"
                   "configuration, 3 cannot listen or keep state.\n",
                   stdout);
        return int(Exit::Done);
    }
    if (parser.isSet(versionOption)) {
        std::printf("quenvord %s\n", QUENVOR_VERSION);
        return int(Exit::Done);
    }
    if (!parser.positionalArguments().isEmpty()) {
        say(QStringLiteral("unexpected argument \"%1\"; see quenvord --help")
                .arg(parser.positionalArguments().constFirst()));
        return int(Exit::BadConfig);
    }

    const QString configFile =
        parser.isSet(configOption) ? parser.value(configOption) : defaultConfigFile();
    ConfigDefaults defaults;
    defaults.stateFile = defaultStateFile();
    // The one reader and validator for --check-config, the start and every reload.
    const auto load = [&] { return loadConfig(configFile, defaults); };
    const ConfigResult loaded = load();
    if (const auto* error = std::get_if<ConfigError>(&loaded)) {
        say(error->text());
        return int(Exit::BadConfig);
    }
    // A reference into loaded, which lives until main() returns; the error case has already left
    // above.
    const Config& config = std::get<Config>(loaded);
    if (parser.isSet(checkOption)) {
        // An expired certificate fails the check with 2, though the start below only warns of it.
        // A reload refuses it, since a running configuration is there to fall back on.
        if (!config.expiredCertificate.isEmpty()) {
            say(config.expiredCertificate);
            return int(Exit::BadConfig);
        }
        std::printf("%s: good\n", qPrintable(configFile));
        for (const QString& note : config.notes)
            std::printf("%s: %s\n", qPrintable(configFile), qPrintable(note));
        // Read here, perhaps as root, but by the unit as a user of its own.
        if (runAsSystemService()) {
            for (const QString& warning : unreadableByTheUnit(config))
                std::printf("%s\n", qPrintable(warning));
        }
        return int(Exit::Done);
    }
    for (const QString& note : config.notes)
        say(note);
    if (!config.expiredCertificate.isEmpty())
        qWarning().noquote() << config.expiredCertificate
                             << "(served all the same: clients will refuse it until it is renewed)";

    Service service(QStringLiteral(QUENVOR_VERSION));
    if (const QString problem = service.start(config); !problem.isEmpty()) {
        say(problem);
        return int(Exit::CannotServe);
    }
    for (const QString& url : service.urls())
        say(QStringLiteral("listening on %1").arg(url));
    for (const QString& url : service.pduUrls())
        say(QStringLiteral("pdudaemon front on %1").arg(url));
    // Sent after start() has succeeded, so that units waiting for this one to be ready do not go
    // ahead of a failed start.
    notify("READY=1\nSTATUS=serving");

    // The service is offered the new configuration only once it has loaded without error and
    // without an expired certificate. Each refusal is logged and falls through to the last line
    // instead of returning.
    const auto reload = [&] {
        notify("RELOADING=1");
        const ConfigResult next = load();
        if (const auto* error = std::get_if<ConfigError>(&next)) {
            qWarning().noquote() << "reload refused, the running configuration stays:"
                                 << error->text();
        } else if (const QString& expired = std::get<Config>(next).expiredCertificate;
                   !expired.isEmpty()) {
            qWarning().noquote() << "reload refused, the running configuration stays:" << expired;
        } else if (const Service::ReloadOutcome outcome = service.reload(std::get<Config>(next));
                   !outcome.refused.isEmpty()) {
            qWarning().noquote() << "reload refused, the running configuration stays:"
                                 << outcome.refused;
        } else {
            // outcome is declared in the condition above, and such a variable stays in scope
            // through the else branch.
            for (const QString& warning : outcome.warnings)
                qWarning().noquote() << warning;
            for (const QString& note : std::get<Config>(next).notes)
                say(note);
            say(QStringLiteral("configuration reloaded"));
        }
        // Sent after a refused reload too: systemd takes the unit as still reloading until READY=1
        // follows RELOADING=1.
        notify("READY=1");
    };
    // The closure borrows reload and, through it, main()'s locals. They must outlive the event
    // loop that runs it, which they do, as exec() returns before they are destroyed.
    QObject::connect(&signalEvents, &SignalEvents::caught, &application, [&](int signal) {
#ifdef SIGHUP
        if (signal == SIGHUP) {
            reload();
            return;
        }
#endif
        Q_UNUSED(signal);
        notify("STOPPING=1");
        QCoreApplication::quit();
    });

    // quit() makes exec() return 0, the value of Exit::Done. The service is stopped after the loop
    // has ended but while the application object still exists.
    const int status = QCoreApplication::exec();
    service.stop();
    return status;
}
