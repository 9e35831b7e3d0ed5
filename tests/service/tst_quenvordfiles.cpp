// quenvord as a process with files that fail it: a history that cannot be written, a file size
// limit, TLS files checked at --check-config and at a reload, and secrets only root may read.
#include "MosquittoBroker.h"
#include "PtyPair.h"
#include "ServiceProcess.h"
#include "TestCertificates.h"
#include "TestTools.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;
// Passed by call() only with a request that has a body; a bare GET carries no Content-Type.
const Headers Json{{"Content-Type", "application/json"}};

// Replaces whatever the file held. The checks return from this function alone: a failed write
// marks the test as failed, but the caller runs on.
void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

// The body of a relay PUT, as compact JSON: switchTo(true) gives {"on":true}.
QByteArray switchTo(bool on)
{
    return on ? QByteArrayLiteral("{\"on\":true}") : QByteArrayLiteral("{\"on\":false}");
}

} // namespace

// Runs the built quenvord as a separate process and judges it from outside: by its log, its exit
// code, its HTTP answers and whether it still runs. Most tests write a configuration with
// writeConfig(), launch it with start() and then talk to it through call(), relayOn() or curl. The
// configuration must be written before start(), and a process being replaced must have ended
// first. init() and cleanup() give each test, and each row of a data-driven one, its own directory
// and pty.
class QuenvordFilesTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void unwritableHistoryLosesNoAnsweredChange();
    void fileSizeLimitFailsSavesAndTheServiceStays();
    void checkConfigReadsTheTlsFiles_data();
    void checkConfigReadsTheTlsFiles();
    void reloadWithABadTlsPairIsRefused();
    void expiredCertificateServesButIsNotReloaded();
    void rootOnlySecretsReachTheUnitAsCredentials();

private:
    /// The configuration for one board on the pty, with `http` in [http].
    void writeConfig(const QByteArray& http = "listen = 127.0.0.1:0\n");
    void start(const std::function<void(QProcess&)>& prepare = {});
    Exchange call(const QByteArray& method, const QString& path, const QByteArray& body = {});
    std::optional<bool> relayOn(int relay);

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<PtyPair> bench_;
    // Set by start() only; tests that launch quenvord through a QProcess of their own leave it
    // null.
    std::unique_ptr<ServiceProcess> service_;
    QNetworkAccessManager manager_;
    QString config_;
};

// Only the path of the configuration is settled here. The file itself appears when a test calls
// writeConfig(), which needs bench_ for the port line.
void QuenvordFilesTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    bench_ = std::make_unique<PtyPair>();
    config_ = dir_->filePath(QStringLiteral("quenvord.conf"));
}

// The process goes first, while the pty it has open and the directory it writes its state to still
// exist.
void QuenvordFilesTest::cleanup()
{
    service_.reset();
    bench_.reset();
    dir_.reset();
}

void QuenvordFilesTest::writeConfig(const QByteArray& http)
{
    writeFile(config_, "[http]\n" + http + "[state]\nfile = state.json\n[board.bench]\nport = " +
                           QFile::encodeName(bench_->SlavePath()) + "\non-connect = restore\n");
}

void QuenvordFilesTest::start(const std::function<void(QProcess&)>& prepare)
{
    // The new ServiceProcess is built before the assignment destroys the old one. A test that
    // restarts therefore ends the old process and waits for it first, so that two never share the
    // pty and the state file.
    service_ = std::make_unique<ServiceProcess>(config_, QStringList{}, prepare);
    // An empty URL means the service did not come up; its log is then the failure message.
    QVERIFY2(!service_->waitForUrl().isEmpty(), service_->log.constData());
}

Exchange QuenvordFilesTest::call(const QByteArray& method, const QString& path,
                                 const QByteArray& body)
{
    return send(manager_, method, QUrl(service_->url + path), body,
                body.isEmpty() ? Headers{} : Json);
}

// Keeps "no usable answer" apart from "off": a status other than 200, or an "on" that is missing
// or not a boolean, gives nullopt, so comparing with true or false fails in both cases.
std::optional<bool> QuenvordFilesTest::relayOn(int relay)
{
    const Exchange answer =
        call("GET", QStringLiteral("/api/v1/boards/bench/relays/%1").arg(relay));
    const QJsonValue on = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("on"));
    if (answer.status != 200 || !on.isBool())
        return std::nullopt;
    return on.toBool();
}

void QuenvordFilesTest::unwritableHistoryLosesNoAnsweredChange()
{
    // A directory where the history should be: no one can append to it, root included.
    const QString history = dir_->filePath(QStringLiteral("state.json.history"));
    QVERIFY(QDir().mkdir(history));
    writeConfig();
    start();
    const QString relay5 = QStringLiteral("/api/v1/boards/bench/relays/5");
    // The state is durable, so the change is answered as saved; the history's failure is logged.
    const Exchange answer = call("PUT", relay5, switchTo(true));
    QVERIFY2(answer.status == 200, answer.body.constData());
    // The log line may arrive after the answer to the PUT, so it is polled for. The next check can
    // then look once, for the text of EISDIR, which is what opening a directory for writing
    // yields.
    QTRY_VERIFY_WITH_TIMEOUT(service_->log.contains("the history cannot be written"), 5000);
    QVERIFY2(service_->log.contains("Is a directory"), service_->log.constData());

    // kill -9, and the history still cannot be written at the restart: the answered change
    // comes back.
    ::kill(pid_t(service_->process.processId()), SIGKILL);
    // SIGKILL cannot be caught, so nothing is saved on the way out: what the next start knows was
    // on disk before the PUT was answered.
    QVERIFY(service_->process.waitForFinished(10000));
    start();
    QCOMPARE(relayOn(5), std::optional<bool>(true));

    // Once it can be written, the history gets the entry the state kept for it.
    ::kill(pid_t(service_->process.processId()), SIGKILL);
    QVERIFY(service_->process.waitForFinished(10000));
    // rmdir takes only an empty directory, so this also shows that the service put nothing inside
    // it.
    QVERIFY(QDir().rmdir(history));
    start();
    QCOMPARE(relayOn(5), std::optional<bool>(true));
    const QJsonArray entries =
        QJsonDocument::fromJson(
            call("GET", QStringLiteral("/api/v1/boards/bench/history?relay=5")).body)
            .object()
            .value(QStringLiteral("history"))
            .toArray();
    // Other entries for relay 5 may stand beside it, so one match is enough: a switch to on whose
    // source is "http", the PUT made two processes ago.
    const auto switchedOn = std::any_of(entries.cbegin(), entries.cend(), [](const QJsonValue& e) {
        return e[QStringLiteral("to")].toBool() &&
               e[QStringLiteral("source")].toString() == QStringLiteral("http");
    });
    QVERIFY2(switchedOn, QJsonDocument(entries).toJson().constData());
}

// Starts once without a limit to see how large the files get, then again under a limit just above
// that, and switches a relay until a save fails. The failure has to reach the client as a 500 and
// leave the process running.
void QuenvordFilesTest::fileSizeLimitFailsSavesAndTheServiceStays()
{
    writeConfig();
    start();
    // What the files take at the start; the limit leaves a little room beyond the largest.
    qint64 largest = 0;
    for (const QFileInfo& file : QDir(dir_->path()).entryInfoList(QDir::Files))
        largest = std::max(largest, file.size());
    ::kill(pid_t(service_->process.processId()), SIGTERM);
    // The second start uses the same state files and pty, so the first process must be gone.
    QVERIFY(service_->process.waitForFinished(10000));
    // With a largest file of 300 bytes the limit would be 2348: enough for the service to start
    // and save some changes, little enough to be reached within the 400 tries below.
    const rlim_t limit = rlim_t(largest + 2048);
    start([limit](QProcess& process) {
        // The modifier runs in the child between fork and exec, so the limit binds the service and
        // not this test. Soft and hard limit are equal, so an unprivileged process cannot raise it
        // again. `limit` is captured by value because the modifier is stored in the process.
        process.setChildProcessModifier([limit] {
            const struct rlimit small {
                limit, limit
            };
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
    });

    // Each change adds a line to the history; past the limit the history fails, then the state
    // (which carries what the history could not take).
    const QString relay5 = QStringLiteral("/api/v1/boards/bench/relays/5");
    Exchange failure;
    int answered = 0;
    // Even turns switch on and odd ones off, so each request is a real change and not a repeat.
    // The loop ends at the first answer with a status other than 200, and relies on a fresh
    // Exchange having status 0.
    for (int change = 0; change < 400 && failure.status == 0; ++change) {
        const Exchange answer = call("PUT", relay5, switchTo(change % 2 == 0));
        if (answer.status == 200)
            ++answered;
        else
            failure = answer;
        // A write past RLIMIT_FSIZE raises SIGXFSZ, which ends a process by default; write() fails
        // with EFBIG only if the signal is ignored, blocked or handled. Checking after every
        // request catches a death at the change that caused it.
        QVERIFY2(service_->process.state() == QProcess::Running, service_->log.constData());
    }
    QVERIFY2(failure.status == 500, qPrintable(failure.error + QString::fromUtf8(failure.body)));
    // The system's reason, not "Unknown error".
    QVERIFY2(failure.body.contains(qt_error_string(EFBIG).toUtf8()), failure.body.constData());
    QVERIFY2(service_->log.contains("the history cannot be written"), service_->log.constData());
    // Without at least one saved change, the limit would have been too tight from the start and
    // the test would not show a running service meeting it.
    QVERIFY(answered > 0);
    // Still serving, and still alive.
    QVERIFY(relayOn(5).has_value());
    QCOMPARE(service_->process.state(), QProcess::Running);
    qInfo("a %llu-byte file size limit: %d changes saved, then \"%s\"",
          static_cast<unsigned long long>(limit), answered, failure.body.constData());
}

// The first two columns are base names that the test turns into files, and `output` is a regular
// expression searched for in everything the command prints. A pair that is not valid yet passes
// with exit code 0, while an expired one fails with 2.
void QuenvordFilesTest::checkConfigReadsTheTlsFiles_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    // The pattern spans two lines: one ending in "good", then one with the days left, as "." does
    // not match a newline. Either count passes, so the moment of the check does not matter.
    QTest::newRow("a good pair") << "good"
                                 << "good" << 0 << "good\n.*, (29|30) days left";
    QTest::newRow("not valid yet") << "future"
                                   << "future" << 0 << "is not valid before 2090";
    QTest::newRow("expired") << "expired"
                             << "expired" << 2 << "quenvord.conf:3: .*expired on 2020-02-01";
    QTest::newRow("another's key")
        << "good"
        << "other" << 2 << "quenvord.conf:4: .*does not belong to the certificate";
    QTest::newRow("missing") << "none"
                             << "good" << 2 << "quenvord.conf:3: cannot read the TLS certificate";
    // "quenvord" stands for the configuration file itself: it exists and can be read, but holds no
    // PEM.
    QTest::newRow("garbage") << "quenvord"
                             << "good" << 2 << "is not a PEM certificate";
}

void QuenvordFilesTest::checkConfigReadsTheTlsFiles()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    const QString problem = makeDatedCertificates(dir_->path());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // "good" with ".key" gives good.key; "quenvord" gives quenvord.conf whatever the suffix.
    const auto fileOf = [](const QString& name, const char* suffix) {
        return QFile::encodeName(name == QLatin1String("quenvord") ? name + QStringLiteral(".conf")
                                                                   : name + QLatin1String(suffix));
    };
    writeConfig("listen = https://127.0.0.1:0\ntls-cert = " + fileOf(certificate, ".pem") +
                "\ntls-key = " + fileOf(key, ".key") + "\n");
    QProcess process;
    process.start(QStringLiteral(QUENVORD_PATH),
                  {QStringLiteral("--config"), config_, QStringLiteral("--check-config")});
    QVERIFY(process.waitForFinished(20000));
    const QString all =
        QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    // The text is checked before the exit code, so that a wrong result shows what the command
    // said.
    QVERIFY2(all.contains(QRegularExpression(output)), qPrintable(all));
    QCOMPARE(process.exitCode(), exitCode);
}

void QuenvordFilesTest::reloadWithABadTlsPairIsRefused()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Both certificates are valid from yesterday until two days from now, so dates cannot be the
    // reason for the refusal; only the mismatched key is left.
    for (const char* name : {"served", "other"}) {
        const QString problem = makeCertificate(dir_->path(), QString::fromLatin1(name),
                                                now.addDays(-1), now.addDays(2));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
    writeConfig("listen = https://127.0.0.1:0\ntls-cert = served.pem\ntls-key = served.key\n");
    start();
    // Returns just the HTTP status, as the body goes to /dev/null. Each call is a new curl process
    // and so a new TLS handshake, which shows the pair in use now. -k accepts a certificate no
    // authority vouches for.
    const auto served = [&] {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sSk"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                    QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                    service_->url + QStringLiteral("/api/v1/boards/bench")});
        curl.waitForFinished(30000);
        return curl.readAllStandardOutput();
    };
    QCOMPARE(served(), QByteArray("200"));

    // The key of another certificate in the key's place: the reload is refused, and the
    // running pair goes on serving.
    QVERIFY(QFile::remove(dir_->filePath(QStringLiteral("served.key"))));
    // QFile::copy never overwrites, so the old key has to be removed first.
    QVERIFY(QFile::copy(dir_->filePath(QStringLiteral("other.key")),
                        dir_->filePath(QStringLiteral("served.key"))));
    ::kill(pid_t(service_->process.processId()), SIGHUP);
    // SIGHUP is handled some time after kill() returns, so the outcome is awaited in the log
    // before the service is asked again.
    QTRY_VERIFY_WITH_TIMEOUT(service_->log.contains("reload refused"), 10000);
    QVERIFY2(service_->log.contains("does not belong to the certificate"),
             service_->log.constData());
    QVERIFY2(!service_->log.contains("configuration reloaded"), service_->log.constData());
    QCOMPARE(served(), QByteArray("200"));
    QCOMPARE(service_->process.state(), QProcess::Running);
}

// The same expired pair is treated in two ways: a start accepts it with a message in the log, a
// reload refuses it although the files have not changed.
void QuenvordFilesTest::expiredCertificateServesButIsNotReloaded()
{
    const QString problem = makeDatedCertificates(dir_->path());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    writeConfig("listen = https://127.0.0.1:0\ntls-cert = expired.pem\ntls-key = expired.key\n");
    // A service that would not start leaves a pulse cut by the restart on: it starts, and says
    // why clients refuse it.
    start();
    QVERIFY2(service_->log.contains("expired on 2020-02-01"), service_->log.constData());
    QProcess curl;
    // -k also keeps curl from rejecting the expired certificate, so the 200 speaks for the service
    // alone.
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sSk"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                service_->url + QStringLiteral("/api/v1/boards/bench")});
    QVERIFY(curl.waitForFinished(30000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("200"));

    ::kill(pid_t(service_->process.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(service_->log.contains("reload refused"), 10000);
    QVERIFY2(!service_->log.contains("configuration reloaded"), service_->log.constData());
    QCOMPARE(service_->process.state(), QProcess::Running);
}

void QuenvordFilesTest::rootOnlySecretsReachTheUnitAsCredentials()
{
    if (::geteuid() != 0)
        QSKIP("makes files only root may read and runs the service as nobody, so needs root");
    // asNobody below passes the same number to setpriv as text; the two must stay equal, or the
    // service runs as a user who owns none of these files.
    constexpr uid_t Nobody = 65534;
    // Sets owner and group to the same number, so 0 gives the root:root the warnings below expect.
    // True only if both calls succeed.
    const auto own = [&](const QString& path, uid_t owner, mode_t mode) {
        const QByteArray name = QFile::encodeName(path);
        return ::chown(name.constData(), owner, owner) == 0 && ::chmod(name.constData(), mode) == 0;
    };
    // Everything in a place any user may enter, as /etc is.
    QTemporaryDir place;
    // QTemporaryDir makes its directory for the owner alone, so without this nobody could reach
    // neither the program nor its files.
    QVERIFY(own(place.path(), 0, 0755));
    const QString quenvord = CopyForEveryone(QStringLiteral(QUENVORD_PATH), place);

    // The secrets as the README has them made: root's, mode 600.
    const QByteArray token = "credential-token-0123456789";
    const QByteArray password = "broker-password-0123";
    QVERIFY(QDir(place.path()).mkdir(QStringLiteral("secrets")));
    // The directory is open to all, so that it is the files' mode 0600 that stops the service, not
    // the path to them.
    QVERIFY(own(place.filePath(QStringLiteral("secrets")), 0, 0755));
    const QString tokenFile = place.filePath(QStringLiteral("secrets/token"));
    const QString passwordFile = place.filePath(QStringLiteral("secrets/mqtt-password"));
    // The files end in a newline but the token and password used below do not, so the service has
    // to leave it off for the logins to succeed.
    writeFile(tokenFile, token + "\n");
    writeFile(passwordFile, password + "\n");
    QVERIFY(own(tokenFile, 0, 0600) && own(passwordFile, 0, 0600));
    // What the service manager makes of LoadCredential=: copies only the unit's user may read.
    const QString credentials = place.filePath(QStringLiteral("credentials"));
    QVERIFY(QDir().mkdir(credentials));
    for (const auto& [id, secret] :
         {std::pair{"quenvor-token", token}, std::pair{"quenvor-mqtt-password", password}}) {
        const QString copy = credentials + u'/' + QLatin1String(id);
        writeFile(copy, secret + "\n");
        QVERIFY(own(copy, Nobody, 0400));
    }
    QVERIFY(own(credentials, Nobody, 0500));
    QVERIFY(QDir(place.path()).mkdir(QStringLiteral("state")));
    // The service writes state/state.json as nobody, so it must own this directory; likewise the
    // pty below is opened to every user.
    QVERIFY(own(place.filePath(QStringLiteral("state")), Nobody, 0700));
    QVERIFY(own(bench_->SlavePath(), 0, 0666));

    // With anonymous clients turned away, the "connected" awaited at the end proves that the
    // password reached the broker.
    MosquittoBroker broker("allow_anonymous false\npassword_file %DIR%/passwords\n");
    QProcess passwd;
    // mosquitto_passwd without -c updates an existing file, so the argument list first creates an
    // empty one. The broker starts only after the entry is in it.
    passwd.start(QStringLiteral("mosquitto_passwd"),
                 {QStringLiteral("-b"), broker.writeFile(QStringLiteral("passwords"), {}),
                  QStringLiteral("quenvord"), QString::fromLatin1(password)});
    QVERIFY(passwd.waitForFinished(20000) && passwd.exitCode() == 0);
    QVERIFY(broker.start());

    const auto configWith = [&](const QString& name, const QByteArray& tokenValue,
                                const QByteArray& passwordValue) {
        const QString file = place.filePath(name);
        writeFile(file, "[http]\nlisten = 127.0.0.1:0\ntoken-file.panel = control:" + tokenValue +
                            "\n[state]\nfile = state/state.json\n[board.bench]\nport = " +
                            QFile::encodeName(bench_->SlavePath()) +
                            "\non-connect = leave\n[mqtt]\nbroker = " + broker.url().toUtf8() +
                            "\nusername = quenvord\npassword-file = " + passwordValue +
                            "\nservice-id = credentials\n");
        return file;
    };
    // setpriv changes user and group, drops the supplementary groups and then executes quenvord in
    // its own place, so the QProcess controls the service directly. CREDENTIALS_DIRECTORY is the
    // variable systemd sets for a unit with credentials. The channels are merged, so one read gets
    // both outputs.
    const auto asNobody = [&](QProcess& process, const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), credentials);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("setpriv"),
                      QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                  QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                  quenvord} +
                          arguments);
    };

    // Named by path, they fail the service as the unit's user, and --check-config run as root,
    // which reads them, says so with each line.
    const QString byPath = configWith(QStringLiteral("by-path.conf"), QFile::encodeName(tokenFile),
                                      QFile::encodeName(passwordFile));
    QProcess check;
    check.start(quenvord, {QStringLiteral("--config"), byPath, QStringLiteral("--check-config")});
    QVERIFY(check.waitForFinished(20000));
    const QByteArray checked = check.readAllStandardOutput() + check.readAllStandardError();
    // Root can read both files, so the check passes and the modes earn warnings only.
    QCOMPARE(check.exitCode(), 0);
    for (const QByteArray& line :
         {byPath.toUtf8() + ":3: warning: the token file " + QFile::encodeName(tokenFile) +
              " is mode 0600, owned by root:root",
          byPath.toUtf8() + ":12: warning: the password file " + QFile::encodeName(passwordFile) +
              " is mode 0600, owned by root:root"})
        QVERIFY2(checked.contains(line), checked.constData());
    QVERIFY2(checked.contains("credential:NAME"), checked.constData());
    QProcess refused;
    asNobody(refused, {QStringLiteral("--config"), byPath});
    QVERIFY(refused.waitForFinished(20000));
    QCOMPARE(refused.exitCode(), 2);
    QVERIFY2(refused.readAll().contains("cannot read token file"), "");

    // Named as credentials, the same secrets serve: the token opens the API, the password the
    // broker.
    const QString byCredential =
        configWith(QStringLiteral("by-credential.conf"), "credential:quenvor-token",
                   "credential:quenvor-mqtt-password");
    QProcess service;
    QByteArray log;
    // Output is gathered only while events are processed, which the QTRY macros below do as they
    // wait.
    connect(&service, &QProcess::readyRead, &service, [&] { log += service.readAll(); });
    asNobody(service, {QStringLiteral("--config"), byCredential});
    // Stops the service on every way out, a failed check included. Declared after `log` and
    // `service`, it runs before they are destroyed, so output arriving during the wait still has a
    // place to go.
    const auto stop = qScopeGuard([&] {
        service.terminate();
        if (!service.waitForFinished(10000))
            service.kill();
    });
    // Port 0 lets the system choose, so the real address is known only from this log line.
    static const QRegularExpression listening(QStringLiteral("listening on (http://\\S+)"));
    QTRY_VERIFY2_WITH_TIMEOUT(listening.match(QString::fromUtf8(log)).hasMatch(), log.constData(),
                              20000);
    const QString url = listening.match(QString::fromUtf8(log)).captured(1);
    const QUrl boards(url + QStringLiteral("/api/v1/boards/bench"));
    // Refused without the token, so the answers that follow are owed to it.
    QCOMPARE(send(manager_, "GET", boards).status, 401);
    // Each try sends a new request, since the broker connection may come up after the API does.
    // Reading the state at all takes the token, and its value "connected" takes the password.
    QTRY_COMPARE_WITH_TIMEOUT(
        QJsonDocument::fromJson(
            send(manager_, "GET", boards, {}, {{"Authorization", "Bearer " + token}}).body)
            .object()
            .value(QStringLiteral("mqtt"))
            .toObject()
            .value(QStringLiteral("state")),
        QJsonValue(QStringLiteral("connected")), 20000);
    // Checked last, when both secrets have been used and the log covers the whole exchange.
    QVERIFY2(!log.contains(token) && !log.contains(password), log.constData());
}

// No test needs a display, so a QCoreApplication is enough. The class has Q_OBJECT in a source
// file, which is why the generated .moc is included after it.
QTEST_GUILESS_MAIN(QuenvordFilesTest)
#include "tst_quenvordfiles.moc"
