#include "Auth.h"
#include "Clock.h"
#include "Config.h"
#include "EventStream.h"
#include "HttpApi.h"
#include "HttpServer.h"
#include "MqttBridge.h"
#include "SerialWire.h"
#include "Sockets.h"
#include "StateEngine.h"
#include "WebPage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cstdio>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>
#endif
#ifdef QUENVOR_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

using namespace quenvor::service;

namespace {

/// quenvord's exit codes (documented in quenvord(8)).
enum class Exit {
    Done = 0,        ///< stopped by a signal, or --help, --version, a good --check-config
    Failed = 1,      ///< anything unforeseen
    BadConfig = 2,   ///< bad command line or configuration
    CannotServe = 3, ///< cannot listen, or the state directory cannot be made
    NoBoard = 4,     ///< no configured board could be opened: not worth restarting for
};

void notify(const char* state)
{
#ifdef QUENVOR_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    Q_UNUSED(state);
#endif
}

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
    const QString systemd = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    if (!systemd.isEmpty())
        return systemd + QStringLiteral("/state.json");
    if (runAsSystemService())
        return QStringLiteral("/var/lib/quenvor/state.json");
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/quenvor/state.json");
}

void say(const QString& text)
{
    std::fprintf(stderr, "quenvord: %s\n", qPrintable(text));
    std::fflush(stderr);
}

} // namespace

int main(int argc, char* argv[])
{
#ifdef Q_OS_LINUX
    // Signals arrive as reads on a descriptor, so they are handled in the event loop. Blocked
    // before any thread exists, so that every thread inherits the mask.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    const int signalFd = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
#endif
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quenvord"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUENVOR_VERSION));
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
    if (!parser.parse(QCoreApplication::arguments())) {
        say(parser.errorText() + QStringLiteral("; see quenvord --help"));
        return int(Exit::BadConfig);
    }
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::fputs("\nExit status: 0 stopped or done, 1 unforeseen failure, 2 bad command line or\n"
                   "configuration, 3 cannot listen or keep state, 4 no board could be opened.\n",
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
    auto load = [&] { return loadConfig(configFile, defaults); };
    ConfigResult loaded = load();
    if (const auto* error = std::get_if<ConfigError>(&loaded)) {
        say(error->text());
        return int(Exit::BadConfig);
    }
    Config config = std::get<Config>(loaded);
    if (config.mqtt) {
        if (const QString problem = MqttBridge::check(*config.mqtt); !problem.isEmpty()) {
            say(QStringLiteral("%1: [mqtt]: %2").arg(configFile, problem));
            return int(Exit::BadConfig);
        }
    }
    if (parser.isSet(checkOption)) {
        std::printf("%s: good\n", qPrintable(configFile));
        return int(Exit::Done);
    }

    const QString stateDir = QFileInfo(config.stateFile).absolutePath();
    if (!QDir().mkpath(stateDir)) {
        say(QStringLiteral("cannot make the state directory %1").arg(stateDir));
        return int(Exit::CannotServe);
    }

    SystemClock clock;
    StateEngine engine(clock, [] { return std::make_unique<SerialWire>(); });
    Auth auth;
    auth.configure(config.http);

    // Client connections are capped below this limit, so the higher the better.
    sockets::raiseDescriptorLimit();
    HttpServer server;
    server.setIdleTimeout(config.http.idleTimeout);
    server.setTlsFiles(config.http.tlsCert, config.http.tlsKey);
    HttpApi api(engine, auth);
    api.install(server);
    EventStream events(engine, auth);
    events.install(server);
    const WebPage page;
    page.install(server);
    QString listenError;
    if (!server.listen(config.http.listen, listenError)) {
        say(listenError);
        return int(Exit::CannotServe);
    }

    const StateEngine::StartReport report = engine.start(config);
    if (report.boardsMissing == int(config.boards.size())) {
        for (const BoardView& board : engine.boards())
            say(QStringLiteral("board %1: %2: %3").arg(board.name, board.port, board.reason));
        say(QStringLiteral("no board could be opened"));
        return int(Exit::NoBoard);
    }
    // Built once from the configuration at start; the boards it covers follow reloads.
    std::unique_ptr<MqttBridge> mqtt;
    if (config.mqtt) {
        MqttBridge::Options options;
        options.settings = *config.mqtt;
        if (!options.settings.passwordFile.isEmpty()) {
            QString problem;
            options.password = MqttBridge::readPassword(options.settings.passwordFile, problem);
            if (!problem.isEmpty()) {
                say(problem);
                return int(Exit::BadConfig);
            }
        }
        options.instance = MqttBridge::instanceFor(configFile);
        options.version = QStringLiteral(QUENVOR_VERSION);
        mqtt = std::make_unique<MqttBridge>(engine, options);
        mqtt->start();
    }

    for (const QString& url : server.urls())
        say(QStringLiteral("listening on %1").arg(url));
    notify("READY=1\nSTATUS=serving");

#ifdef Q_OS_LINUX
    QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &application, [&] {
        signalfd_siginfo info{};
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo != SIGHUP) {
                notify("STOPPING=1");
                QCoreApplication::quit();
                continue;
            }
            notify("RELOADING=1");
            ConfigResult next = load();
            if (const auto* error = std::get_if<ConfigError>(&next)) {
                qWarning().noquote()
                    << "reload refused, the running configuration stays:" << error->text();
            } else {
                Config fresh = std::get<Config>(next);
                if (fresh.http.listen.size() != config.http.listen.size() ||
                    !std::equal(fresh.http.listen.cbegin(), fresh.http.listen.cend(),
                                config.http.listen.cbegin(),
                                [](const ListenAddress& a, const ListenAddress& b) {
                                    return a.address == b.address && a.port == b.port;
                                }))
                    qWarning("the listen addresses change only with a restart");
                const auto mqttOf = [](const Config& c) {
                    return c.mqtt ? QStringList{c.mqtt->broker, c.mqtt->username,
                                                c.mqtt->passwordFile, c.mqtt->topic,
                                                c.mqtt->discovery, c.mqtt->tlsCa}
                                  : QStringList{};
                };
                if (mqttOf(fresh) != mqttOf(config))
                    qWarning("the [mqtt] settings change only with a restart");
                auth.configure(fresh.http);
                events.recheck();
                engine.reconfigure(fresh);
                config = fresh;
                say(QStringLiteral("configuration reloaded"));
            }
            notify("READY=1");
        }
    });
#endif

    const int status = QCoreApplication::exec();
    mqtt.reset();
    engine.stop();
    return status;
}
