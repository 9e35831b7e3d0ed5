#include "MosquittoBroker.h"
#include "ServiceProcess.h"
#include "StateStore.h"
#include "TestTools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <vector>

using namespace quenvor::testing;

namespace {

void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

/// quenvor-board on a pty, reporting each command as a line.
struct Board {
    Board()
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            out += process.readAllStandardOutput();
            for (qsizetype end; (end = out.indexOf('\n')) >= 0; out.remove(0, end + 1))
                lines << out.left(end);
        });
        process.start(QStringLiteral(QUENVOR_BOARD_PATH), {QStringLiteral("--script")});
    }
    ~Board()
    {
        process.kill();
        process.waitForFinished();
    }
    QProcess process;
    QByteArray out;
    QByteArrayList lines;
};

using Headers = QList<QPair<QByteArray, QByteArray>>;
const QByteArray Json = "application/json";
const QByteArray PanelSecret = "panel-0123456789abcdef";

/// quenvorctl run to its end.
struct CtlRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

CtlRun runCtl(const QStringList& arguments)
{
    QProcess ctl;
    ctl.start(QStringLiteral(QUENVORCTL_PATH), arguments);
    if (!ctl.waitForFinished(30000))
        return {};
    return {ctl.exitCode(), ctl.readAllStandardOutput(), ctl.readAllStandardError()};
}

/// A TCP connection that never sends a byte, from a loopback address of its own choosing.
struct Silent {
    int socket = -1;
    ~Silent()
    {
        if (socket >= 0)
            ::close(socket);
    }
    bool open(quint32 from, quint16 port)
    {
        socket = ConnectFromLoopback(from, port);
        return socket >= 0;
    }
    /// The server ended it (or refused it).
    bool closed() const
    {
        char byte = 0;
        const ssize_t got = ::recv(socket, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
};

} // namespace

/// quenvord's HTTP side as a process: descriptors it cannot be starved of, HTTPS, tokens that
/// stop working at a reload, and logs without secrets.
class HttpServiceTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void silentConnectionsStarveNothing();
    void listenersComeBackAfterTheLimit_data();
    void listenersComeBackAfterTheLimit();
    void httpsWithCurl();
    void revokedTokenClosesItsStream();
    void loopbackTrustReachesTheEvents_data();
    void loopbackTrustReachesTheEvents();
    void noSecretInTheLog();
    void refusedAndReadRequestsChangeNothing_data();
    void refusedAndReadRequestsChangeNothing();
    void everyChangeRecordsWhoAndWhere();
    void leaseHeldByQuenvorctlLapsesAfterItEnds();
    void quenvorctlCyclesAndReadsTheHistory();

private:
    [[nodiscard]] Exchange call(const QByteArray& method, const QString& path,
                                const QByteArray& body = {}, const Headers& headers = {});
    [[nodiscard]] QJsonArray history(const QString& query);

    void start(const QByteArray& http, const QStringList& environment = {},
               rlim_t descriptorLimit = 0, const QByteArray& more = {});

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<ServiceProcess> service_;
    QNetworkAccessManager manager_;
    QString config_;
    QByteArray boardSection_;
};

void HttpServiceTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    board_ = std::make_unique<Board>();
    QTRY_VERIFY_WITH_TIMEOUT(!board_->lines.isEmpty(), 10000);
    boardSection_ =
        "[board.bench]\nport = /dev/" + board_->lines.takeFirst() + "\non-connect = off\n";
    config_ = dir_->filePath(QStringLiteral("quenvord.conf"));
}

void HttpServiceTest::cleanup()
{
    service_.reset();
    board_.reset();
    dir_.reset();
}

void HttpServiceTest::start(const QByteArray& http, const QStringList& environment,
                            rlim_t descriptorLimit, const QByteArray& more)
{
    writeFile(config_, "[http]\n" + http + "\n[state]\nfile = state.json\n" + boardSection_ + more);
    service_ = std::make_unique<ServiceProcess>(config_, QStringList{}, [&](QProcess& process) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& pair : environment)
            env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        process.setProcessEnvironment(env);
        if (descriptorLimit != 0) {
            // Made the hard limit too: the service cannot raise it.
            process.setChildProcessModifier([descriptorLimit] {
                const rlimit limit{descriptorLimit, descriptorLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            });
        }
    });
    QVERIFY2(!service_->waitForUrl().isEmpty(), service_->log.constData());
    QTRY_VERIFY_WITH_TIMEOUT(!board_->lines.isEmpty(), 10000); // the policy's "all off"
    board_->lines.clear();
}

Exchange HttpServiceTest::call(const QByteArray& method, const QString& path,
                               const QByteArray& body, const Headers& headers)
{
    return send(manager_, method, QUrl(service_->url + path), body, headers);
}

QJsonArray HttpServiceTest::history(const QString& query)
{
    const Exchange answer = call("GET", QStringLiteral("/api/v1/boards/bench/history?") + query);
    return QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("history")).toArray();
}

void HttpServiceTest::silentConnectionsStarveNothing()
{
    constexpr int Connections = 1100;
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < Connections + 200)
        QSKIP("this test needs more descriptors than the machine allows it");
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);

    MosquittoBroker broker;
    QVERIFY(broker.start());
    // systemd's default soft limit.
    start("listen = 127.0.0.1:0\nidle-timeout = 2s\n", {}, 1024,
          "[mqtt]\nbroker = " + broker.url().toUtf8() + "\ndiscovery =\n");
    const QUrl url(service_->url);
    QNetworkAccessManager manager;
    QCOMPARE(send(manager, "POST",
                  url.resolved(QUrl(QStringLiteral("/api/v1/boards/bench/relays/3/pulse"))),
                  R"({"ms":1500})", {{"Content-Type", "application/json"}})
                 .status,
             200);

    // From five loopback addresses, so that the cap per address is not what holds them back.
    std::vector<Silent> silent(Connections);
    for (int i = 0; i < Connections; ++i)
        QVERIFY(silent[i].open(INADDR_LOOPBACK + 1 + quint32(i % 5), quint16(url.port())));

    // The broker's commands still reach the board.
    QVERIFY(Publish(broker.port(), QStringLiteral("quenvor/bench/relay/5/set"), "ON"));
    QTRY_VERIFY_WITH_TIMEOUT(board_->lines.contains("relay 5 on"), 10000);
    // The pulse ends meanwhile, on the board and in the saved state.
    QTRY_VERIFY_WITH_TIMEOUT(board_->lines.contains("relay 3 off"), 10000);
    // A normal client is served once the silent ones have had their idle time.
    const Exchange normal =
        send(manager, "GET", url.resolved(QUrl(QStringLiteral("/api/v1/boards/bench/relays/3"))));
    QCOMPARE(normal.status, 200);
    QCOMPARE(QJsonDocument::fromJson(normal.body).object().value(QStringLiteral("on")).toBool(),
             false);
    // Every silent connection is ended by the server, not left to hold a descriptor.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(silent.cbegin(), silent.cend(), [](const Silent& s) { return s.closed(); }),
        30000);
    QVERIFY2(!service_->log.contains("could not be saved"), service_->log.constData());
    QVERIFY2(!service_->log.contains("Too many open files"), service_->log.constData());

    // Killed, not stopped, so that only what was saved counts.
    service_->process.kill();
    service_->process.waitForFinished();
    const auto loaded =
        quenvor::service::StateStore(dir_->filePath(QStringLiteral("state.json"))).load();
    QVERIFY2(loaded.problem.isEmpty(), qPrintable(loaded.problem));
    QVERIFY(loaded.boards.contains(QStringLiteral("bench")));
    const auto bench = loaded.boards.value(QStringLiteral("bench"));
    const auto& relay3 = bench[2];
    QVERIFY(relay3.known);
    QVERIFY(!relay3.on);
}

void HttpServiceTest::listenersComeBackAfterTheLimit_data()
{
    QTest::addColumn<bool>("tls");    // the silent ones go to the https:// address
    QTest::addColumn<QString>("end"); // how they end
    for (const bool tls : {false, true}) {
        for (const QString& end : {QStringLiteral("oldest first"), QStringLiteral("newest first"),
                                   QStringLiteral("idle timeout")}) {
            const QString name = (tls ? QStringLiteral("no ClientHello, ") : QString()) + end;
            QTest::newRow(qPrintable(name)) << tls << end;
        }
    }
}

void HttpServiceTest::listenersComeBackAfterTheLimit()
{
    QFETCH(bool, tls);
    QFETCH(QString, end);
    QProcess openssl;
    openssl.setWorkingDirectory(dir_->path());
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                   "server.pem", "-days", "2", "-subj", "/CN=127.0.0.1"});
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);
    // 200 descriptors: 72 client connections for both addresses together.
    start("listen = 127.0.0.1:0, https://127.0.0.1:0\ntls-cert = server.pem\n"
          "tls-key = server.key\nidle-timeout = 2s\n",
          {}, 200);
    static const QRegularExpression listening(QStringLiteral("listening on (https?://\\S+)"));
    const auto listed = [&] {
        QStringList urls;
        for (auto it = listening.globalMatch(QString::fromUtf8(service_->log)); it.hasNext();)
            urls << it.next().captured(1);
        return urls;
    };
    // The second address is logged a moment after the first.
    QTRY_COMPARE_WITH_TIMEOUT(listed().size(), 2, 10000);
    const QStringList urls = listed();
    QNetworkAccessManager manager;
    connect(&manager, &QNetworkAccessManager::sslErrors, &manager,
            [](QNetworkReply* reply) { reply->ignoreSslErrors(); });
    const auto bothAnswer = [&] {
        for (const QString& url : std::as_const(urls)) {
            // A fresh connection each time, not one kept from before.
            manager.clearConnectionCache();
            const Exchange answer =
                send(manager, "GET", QUrl(url + QStringLiteral("/api/v1/boards/bench")));
            if (answer.status != 200) {
                qWarning() << url << answer.status << answer.error;
                return false;
            }
        }
        return true;
    };

    // More than the limit, from six loopback addresses, that never send a byte.
    std::vector<Silent> silent(100);
    const QUrl target(urls.at(tls ? 1 : 0));
    for (int i = 0; i < int(silent.size()); ++i)
        QVERIFY(silent[i].open(INADDR_LOOPBACK + 1 + quint32(i % 6), quint16(target.port())));
    // At the limit, the oldest silent ones give way to clients that ask something.
    QVERIFY(bothAnswer());

    if (end == QLatin1String("idle timeout")) {
        // They close after one idle timeout; the rest is for a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(silent.cbegin(), silent.cend(), [](const Silent& s) { return s.closed(); }),
            60000);
    } else if (end == QLatin1String("oldest first")) {
        silent.clear();
    } else {
        while (!silent.empty())
            silent.pop_back();
    }
    QVERIFY(bothAnswer());
    QVERIFY2(service_->process.state() == QProcess::Running, service_->log.constData());
}

void HttpServiceTest::httpsWithCurl()
{
    // A CA of the test's own, and a certificate it signs for 127.0.0.1.
    const QString ca = dir_->filePath(QStringLiteral("ca.pem"));
    const QString caKey = dir_->filePath(QStringLiteral("ca.key"));
    const QString key = dir_->filePath(QStringLiteral("server.key"));
    const QString request = dir_->filePath(QStringLiteral("server.csr"));
    const QString cert = dir_->filePath(QStringLiteral("server.pem"));
    const QString extensions = dir_->filePath(QStringLiteral("ext.cnf"));
    writeFile(extensions, "subjectAltName = IP:127.0.0.1\n");
    const QList<QStringList> steps{
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca, "-days",
         "2", "-subj", "/CN=Quenvor test CA"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj",
         "/CN=127.0.0.1"},
        {"x509", "-req", "-in", request, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out",
         cert, "-days", "2", "-extfile", extensions},
    };
    for (const QStringList& step : steps) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), step);
        QVERIFY(openssl.waitForFinished(60000));
        QVERIFY2(openssl.exitCode() == 0, openssl.readAllStandardError().constData());
    }
    start("listen = https://127.0.0.1:0\ntls-cert = server.pem\ntls-key = server.key\n");
    QVERIFY2(service_->url.startsWith(QStringLiteral("https://127.0.0.1:")),
             qPrintable(service_->url));

    const auto curl = [&](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS")} + arguments);
        process.waitForFinished(30000);
        return std::pair{process.exitCode(), process.readAllStandardOutput()};
    };
    const QString relay = service_->url + QStringLiteral("/api/v1/boards/bench/relays/4");
    auto [code, out] =
        curl({QStringLiteral("--cacert"), ca, QStringLiteral("-X"), QStringLiteral("PUT"),
              QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
              QStringLiteral("-d"), QStringLiteral(R"({"on":true})"), relay});
    QCOMPARE(code, 0);
    QVERIFY2(out.contains("\"on\":true"), out.constData());
    QTRY_VERIFY_WITH_TIMEOUT(board_->lines.contains("relay 4 on"), 10000);

    // The events socket over TLS too, from a client that trusts the same CA.
    QWebSocket events;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(ca));
    events.setSslConfiguration(tls);
    QSignalSpy messages(&events, &QWebSocket::textMessageReceived);
    QString wss = service_->url;
    events.open(QUrl(wss.replace(QStringLiteral("https://"), QStringLiteral("wss://")) +
                     QStringLiteral("/api/v1/events")));
    QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 10000);
    QVERIFY(messages.constFirst().at(0).toString().contains(QStringLiteral("\"type\":\"state\"")));

    // Without the CA, curl will not trust it; plain HTTP on the TLS port gets nothing useful.
    std::tie(code, out) = curl({relay});
    QCOMPARE(code, 60); // peer certificate cannot be authenticated
    std::tie(code, out) =
        curl({QStringLiteral("-w"), QStringLiteral("%{http_code}"),
              QString(relay).replace(QStringLiteral("https://"), QStringLiteral("http://"))});
    QVERIFY(!out.contains("200"));
}

void HttpServiceTest::revokedTokenClosesItsStream()
{
    const QByteArray tokens = "token.kept = read:kept-0123456789abcdef\n";
    start("listen = 127.0.0.1:0\n" + tokens + "token.gone = control:gone-0123456789abcdef\n");
    QString ws = service_->url;
    ws.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    const QUrl events(ws + QStringLiteral("/api/v1/events"));

    // One stream with the token in the upgrade's header, one with it in its first message.
    std::array<QWebSocket, 3> sockets;
    std::vector<std::unique_ptr<QSignalSpy>> states;
    std::vector<std::unique_ptr<QSignalSpy>> closed;
    const QList<QByteArray> header{
        "Bearer gone-0123456789abcdef", {}, "Bearer kept-0123456789abcdef"};
    for (int i = 0; i < 3; ++i) {
        states.push_back(
            std::make_unique<QSignalSpy>(&sockets[i], &QWebSocket::textMessageReceived));
        closed.push_back(std::make_unique<QSignalSpy>(&sockets[i], &QWebSocket::disconnected));
        QNetworkRequest request(events);
        if (!header[i].isEmpty())
            request.setRawHeader("Authorization", header[i]);
        QSignalSpy connected(&sockets[i], &QWebSocket::connected);
        sockets[i].open(request);
        QVERIFY(connected.wait(10000));
        if (header[i].isEmpty())
            sockets[i].sendTextMessage(QStringLiteral(R"({"token":"gone-0123456789abcdef"})"));
        // The state may come in the same read as the handshake's answer.
        QTRY_VERIFY_WITH_TIMEOUT(!states[i]->isEmpty(), 10000); // admitted
    }

    // A wrong token in the header is refused at the handshake.
    {
        QWebSocket wrong;
        QSignalSpy connected(&wrong, &QWebSocket::connected);
        QSignalSpy failed(&wrong, &QWebSocket::disconnected);
        QNetworkRequest request(events);
        request.setRawHeader("Authorization", "Bearer wrong-0123456789abcdef");
        wrong.open(request);
        QVERIFY(failed.wait(10000));
        QCOMPARE(connected.count(), 0);
    }

    writeFile(config_, "[http]\nlisten = 127.0.0.1:0\n" + tokens +
                           "\n[state]\nfile = state.json\n" + boardSection_);
    ::kill(pid_t(service_->process.processId()), SIGHUP);
    QTRY_COMPARE_WITH_TIMEOUT(closed[0]->count(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(closed[1]->count(), 1, 10000);
    QCOMPARE(int(sockets[0].closeCode()), 4401);
    QCOMPARE(int(sockets[1].closeCode()), 4401);
    // The token that stays keeps its stream.
    QTRY_VERIFY_WITH_TIMEOUT(service_->log.contains("configuration reloaded"), 10000);
    QCOMPARE(closed[2]->count(), 0);
    QCOMPARE(sockets[2].state(), QAbstractSocket::ConnectedState);
}

void HttpServiceTest::loopbackTrustReachesTheEvents_data()
{
    QTest::addColumn<QByteArray>("trust");
    QTest::addColumn<bool>("admitted");
    QTest::newRow("token") << QByteArray("token") << false;
    QTest::newRow("read") << QByteArray("read") << true;
    QTest::newRow("control") << QByteArray("control") << true;
}

// A stream from this machine without any token, where tokens exist: as trusting as the routes.
void HttpServiceTest::loopbackTrustReachesTheEvents()
{
    QFETCH(QByteArray, trust);
    QFETCH(bool, admitted);
    start("listen = 127.0.0.1:0\ntoken.x = control:x-0123456789abcdef\nloopback = " + trust + "\n");
    QString ws = service_->url;
    ws.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    QWebSocket events;
    QSignalSpy messages(&events, &QWebSocket::textMessageReceived);
    QSignalSpy closed(&events, &QWebSocket::disconnected);
    events.open(QUrl(ws + QStringLiteral("/api/v1/events")));
    if (admitted) {
        QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 10000);
        QVERIFY(
            messages.constFirst().at(0).toString().contains(QStringLiteral("\"type\":\"state\"")));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 15000);
        QCOMPARE(int(events.closeCode()), 4401);
        QVERIFY(messages.isEmpty());
    }
}

void HttpServiceTest::noSecretInTheLog()
{
    const QByteArray secret = "control-5ecret-0123456789";
    start("listen = 127.0.0.1:0\ntoken.panel = control:" + secret + "\n",
          {QStringLiteral("QT_LOGGING_RULES=*.debug=true")});
    const QUrl url(service_->url);
    QNetworkAccessManager manager;
    const QByteArray bearer = "Bearer " + secret;
    QCOMPARE(
        send(manager, "PUT", url.resolved(QUrl(QStringLiteral("/api/v1/boards/bench/relays/1"))),
             R"({"on":true})", {{"Content-Type", "application/json"}, {"Authorization", bearer}})
            .status,
        200);
    QCOMPARE(send(manager, "GET", url.resolved(QUrl(QStringLiteral("/api/v1/boards"))), {},
                  {{"Authorization", "Bearer " + secret + "-wrong"}})
                 .status,
             401);
    // The events socket, with the token in the header and in a first message.
    QString ws = service_->url;
    ws.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    for (bool inHeader : {true, false}) {
        QWebSocket socket;
        QSignalSpy messages(&socket, &QWebSocket::textMessageReceived);
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QNetworkRequest request(QUrl(ws + QStringLiteral("/api/v1/events")));
        if (inHeader)
            request.setRawHeader("Authorization", bearer);
        socket.open(request);
        QVERIFY(connected.wait(10000));
        if (!inHeader)
            socket.sendTextMessage(
                QStringLiteral(R"({"token":"%1"})").arg(QString::fromLatin1(secret)));
        QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 10000);
    }
    // A reload logs too.
    ::kill(pid_t(service_->process.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(service_->log.contains("configuration reloaded"), 10000);
    service_->process.terminate();
    service_->process.waitForFinished(10000);
    service_->log += service_->process.readAllStandardError();

    QVERIFY2(service_->log.contains("quenvord"), "debug logging produced nothing to look at");
    QVERIFY2(!service_->log.contains("5ecret"), service_->log.constData());
    QVERIFY2(!service_->log.toLower().contains("authorization:"), service_->log.constData());
}

void HttpServiceTest::refusedAndReadRequestsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer"); // a part of the body, as JSON has it

    const QString history = QStringLiteral("/api/v1/boards/bench/history");
    const QString relay = QStringLiteral("/api/v1/boards/bench/relays/3");
    auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    row("history") << QByteArray("GET") << history << QByteArray() << 200
                   << QByteArray(R"({"history":[)");
    row("history of relay 16, 10000 entries")
        << QByteArray("GET") << history + "?relay=16&limit=10000" << QByteArray() << 200
        << QByteArray(R"({"history":[)");
    row("history, limit 0") << QByteArray("GET") << history + "?limit=0" << QByteArray() << 400
                            << QByteArray("limit must be 1 to 10000");
    row("history, limit 10001") << QByteArray("GET") << history + "?limit=10001" << QByteArray()
                                << 400 << QByteArray("limit must be 1 to 10000");
    row("history, limit -1") << QByteArray("GET") << history + "?limit=-1" << QByteArray() << 400
                             << QByteArray("limit must be 1 to 10000");
    row("history, limit in words") << QByteArray("GET") << history + "?limit=ten" << QByteArray()
                                   << 400 << QByteArray("limit must be 1 to 10000");
    row("history, relay 0") << QByteArray("GET") << history + "?relay=0" << QByteArray() << 400
                            << QByteArray("relay must be 1 to 16");
    row("history, relay 17") << QByteArray("GET") << history + "?relay=17" << QByteArray() << 400
                             << QByteArray("relay must be 1 to 16");
    row("history, relay empty") << QByteArray("GET") << history + "?relay=" << QByteArray() << 400
                                << QByteArray("relay must be 1 to 16");
    row("history, relay twice") << QByteArray("GET") << history + "?relay=1&relay=2" << QByteArray()
                                << 400 << QByteArray("given twice");
    row("history, unknown parameter")
        << QByteArray("GET") << history + "?since=2026-01-01" << QByteArray() << 400
        << QByteArray("unknown query parameter \\\"since\\\"");
    row("history of an unknown board")
        << QByteArray("GET") << QStringLiteral("/api/v1/boards/nope/history") << QByteArray() << 404
        << QByteArray("no board named");
    row("history, DELETE") << QByteArray("DELETE") << history << QByteArray() << 405
                           << QByteArray("use GET");
    row("lease with off") << QByteArray("PUT") << relay
                          << QByteArray(R"({"on":false,"lease_ms":30000})") << 400
                          << QByteArray("a lease keeps a relay on");
    row("lease of 0 ms") << QByteArray("PUT") << relay << QByteArray(R"({"on":true,"lease_ms":0})")
                         << 400 << QByteArray("lease_ms\\\" is a whole number");
    row("lease of 1.5 ms") << QByteArray("PUT") << relay
                           << QByteArray(R"({"on":true,"lease_ms":1.5})") << 400
                           << QByteArray("lease_ms\\\" is a whole number");
    row("lease over a day") << QByteArray("PUT") << relay
                            << QByteArray(R"({"on":true,"lease_ms":86400001})") << 400
                            << QByteArray("1 to 86400000");
    row("lease as text") << QByteArray("PUT") << relay
                         << QByteArray(R"({"on":true,"lease_ms":"30s"})") << 400
                         << QByteArray("lease_ms\\\" is a whole number");
    row("cycle of 0 ms") << QByteArray("POST") << relay + "/cycle" << QByteArray(R"({"ms":0})")
                         << 400 << QByteArray("ms\\\" is a whole number");
    row("cycle over a day") << QByteArray("POST") << relay + "/cycle"
                            << QByteArray(R"({"ms":86400001})") << 400
                            << QByteArray("1 to 86400000");
    row("cycle, unknown field") << QByteArray("POST") << relay + "/cycle"
                                << QByteArray(R"({"seconds":2})") << 400
                                << QByteArray("unknown field \\\"seconds\\\"");
    row("cycle, GET") << QByteArray("GET") << relay + "/cycle" << QByteArray() << 405
                      << QByteArray("use POST");
}

// Reads and refusals reach neither the board nor the state, and record no change.
void HttpServiceTest::refusedAndReadRequestsChangeNothing()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);

    start("listen = 127.0.0.1:0\n");
    QCOMPARE(call("PUT", QStringLiteral("/api/v1/boards/bench/relays/3"), R"({"on":true})",
                  {{"Content-Type", Json}})
                 .status,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(board_->lines.contains("relay 3 on"), 10000);
    board_->lines.clear();
    const QByteArray before = call("GET", QStringLiteral("/api/v1/boards/bench")).body;
    const QJsonArray historyBefore = history({});

    Headers headers;
    if (!body.isEmpty())
        headers.append({"Content-Type", Json});
    const Exchange exchange = call(method, path, body, headers);
    QCOMPARE(exchange.status, status);
    QVERIFY2(exchange.body.contains(answer), exchange.body.constData());

    // Sent to the back of the same queue: if the request had moved a relay, it would be seen.
    QCOMPARE(call("PUT", QStringLiteral("/api/v1/boards/bench/relays/16"), R"({"on":false})",
                  {{"Content-Type", Json}})
                 .status,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(!board_->lines.isEmpty(), 10000);
    QCOMPARE(board_->lines, QByteArrayList{"relay 16 off"});
    QByteArray after = call("GET", QStringLiteral("/api/v1/boards/bench")).body;
    const QJsonObject relay16Before =
        QJsonDocument::fromJson(before).object()[QStringLiteral("relays")][15].toObject();
    QJsonObject beforeObject = QJsonDocument::fromJson(before).object();
    QJsonObject afterObject = QJsonDocument::fromJson(after).object();
    QJsonArray relaysAfter = afterObject.value(QStringLiteral("relays")).toArray();
    relaysAfter[15] = relay16Before;
    afterObject.insert(QStringLiteral("relays"), relaysAfter);
    QCOMPARE(afterObject, beforeObject);
    // Only relay 16's change was added.
    const QJsonArray historyAfter = history({});
    QVERIFY(historyAfter.size() <= historyBefore.size() + 1);
    QCOMPARE(historyAfter.toVariantList().mid(historyAfter.size() - historyBefore.size()),
             historyBefore.toVariantList());
}

// The token's name, never its secret; the client's address; the source it says it is. Relay 6 is
// wired normally closed: what is recorded and shown is the load's state.
void HttpServiceTest::everyChangeRecordsWhoAndWhere()
{
    start("listen = 127.0.0.1:0\ntoken.panel = control:" + PanelSecret + "\nloopback = control\n",
          {}, false, "invert.6 = yes\n");
    QString ws = service_->url;
    ws.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    QWebSocket events;
    QSignalSpy messages(&events, &QWebSocket::textMessageReceived);
    QNetworkRequest upgrade(QUrl(ws + QStringLiteral("/api/v1/events")));
    upgrade.setRawHeader("Authorization", "Bearer " + PanelSecret);
    events.open(upgrade);
    QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 10000); // the state

    struct Change {
        Headers headers;
        bool on;
        QString source;
        QString who;
    };
    const QList<Change> changes{
        {{{"Authorization", "Bearer " + PanelSecret}}, true, "http", "panel"},
        {{{"X-Quenvor-Source", "cli"}}, false, "cli", ""},
        {{{"Authorization", "Basic " + ("x:" + PanelSecret).toBase64()},
          {"X-Quenvor-Source", "web"}},
         true,
         "web",
         "panel"},
    };
    for (const Change& change : changes) {
        Headers headers = change.headers;
        headers.append({"Content-Type", Json});
        const Exchange answer = call("PUT", QStringLiteral("/api/v1/boards/bench/relays/6"),
                                     change.on ? R"({"on":true})" : R"({"on":false})", headers);
        QVERIFY2(answer.status == 200, answer.body.constData());
    }

    const QJsonArray entries = history(QStringLiteral("relay=6&limit=3"));
    QCOMPARE(entries.size(), 3);
    QList<QJsonObject> streamed;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            streamed.clear();
            for (const QList<QVariant>& message : messages) {
                const QJsonObject object =
                    QJsonDocument::fromJson(message.at(0).toString().toUtf8()).object();
                if (object.value(QStringLiteral("type")) == QLatin1String("history") &&
                    object.value(QStringLiteral("relay")).toInt() == 6)
                    streamed << object;
            }
            return streamed.size() == 3;
        }(),
        10000);
    for (int i = 0; i < 3; ++i) {
        const Change& change = changes.at(2 - i); // newest first
        const QJsonObject entry = entries.at(i).toObject();
        QCOMPARE(entry.value(QStringLiteral("relay")).toInt(), 6);
        QCOMPARE(entry.value(QStringLiteral("to")).toBool(), change.on);
        QCOMPARE(entry.value(QStringLiteral("from")).toBool(), !change.on);
        QCOMPARE(entry.value(QStringLiteral("source")).toString(), change.source);
        QCOMPARE(entry.value(QStringLiteral("who")).toString(), change.who);
        QCOMPARE(entry.value(QStringLiteral("client")).toString(), QStringLiteral("127.0.0.1"));
        // The stream said the same, in the order of the changes, with the board's name.
        QJsonObject event = streamed.at(2 - i);
        QCOMPARE(event.take(QStringLiteral("board")).toString(), QStringLiteral("bench"));
        event.remove(QStringLiteral("type"));
        QCOMPARE(event, entry);
    }
    const QJsonArray relays =
        QJsonDocument::fromJson(call("GET", QStringLiteral("/api/v1/boards/bench/relays")).body)
            .object()
            .value(QStringLiteral("relays"))
            .toArray();
    QCOMPARE(relays.at(5)[QStringLiteral("inverted")].toBool(), true);
    QCOMPARE(relays.at(5)[QStringLiteral("on")].toBool(), true);
    QCOMPARE(relays.at(6)[QStringLiteral("inverted")].toBool(), false);
    QVERIFY(!service_->log.contains(PanelSecret));
}

// Renewed while quenvorctl runs; a signal ends it with status 0, and the service switches the
// relay off once the last renewal's lease runs out.
void HttpServiceTest::leaseHeldByQuenvorctlLapsesAfterItEnds()
{
    start("listen = 127.0.0.1:0\n");
    QProcess ctl;
    ctl.start(QStringLiteral(QUENVORCTL_PATH),
              {QStringLiteral("--url"), service_->url, QStringLiteral("on"), QStringLiteral("3"),
               QStringLiteral("--lease"), QStringLiteral("1s")});
    QTRY_VERIFY_WITH_TIMEOUT(board_->lines.contains("relay 3 on"), 10000);
    const QJsonObject held =
        QJsonDocument::fromJson(call("GET", QStringLiteral("/api/v1/boards/bench/relays/3")).body)
            .object();
    QVERIFY(held.value(QStringLiteral("leaseUntil")).isString());
    const CtlRun shown = runCtl(
        {QStringLiteral("--url"), service_->url, QStringLiteral("--utc"), QStringLiteral("get")});
    QVERIFY2(QRegularExpression(QStringLiteral(R"(\n 3  on .*  lease until \S+Z\n)"))
                 .match(QString::fromUtf8(shown.out))
                 .hasMatch(),
             shown.out.constData());
    // Three leases long: without its renewals the relay would have gone off twice over.
    QTest::qWait(3000);
    QVERIFY2(!board_->lines.contains("relay 3 off"), ctl.readAllStandardError().constData());
    QCOMPARE(ctl.state(), QProcess::Running);

    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ::kill(pid_t(ctl.processId()), SIGINT);
    QTRY_COMPARE_WITH_TIMEOUT(ctl.state(), QProcess::NotRunning, 10000);
    QCOMPARE(ctl.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ctl.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(board_->lines.contains("relay 3 off"), 5000);
    const qint64 lapsed = sinceSignal.elapsed();
    qInfo("off %lld ms after quenvorctl ended", lapsed);
    // The last renewal was at most a third of the lease before the signal.
    QVERIFY2(lapsed >= 500 && lapsed <= 1400, qPrintable(QString::number(lapsed)));
    const QJsonObject last = history(QStringLiteral("relay=3&limit=1")).at(0).toObject();
    QCOMPARE(last.value(QStringLiteral("to")).toBool(), false);
    QCOMPARE(last.value(QStringLiteral("source")).toString(), QStringLiteral("lease"));
}

void HttpServiceTest::quenvorctlCyclesAndReadsTheHistory()
{
    start("listen = 127.0.0.1:0\n");
    const QStringList url{QStringLiteral("--url"), service_->url};
    const CtlRun on = runCtl(url + QStringList{"on", "4"});
    QVERIFY2(on.exitCode == 0, on.err.constData());
    const CtlRun cycle = runCtl(url + QStringList{"cycle", "4", "300"});
    QVERIFY2(cycle.exitCode == 0, cycle.err.constData());
    QTRY_COMPARE_WITH_TIMEOUT(board_->lines,
                              (QByteArrayList{"relay 4 on", "relay 4 off", "relay 4 on"}), 10000);

    // One line an entry, newest first: the cycle's end, its start, then the first "on".
    const CtlRun shown = runCtl(url + QStringList{"--utc", "history", "4"});
    QCOMPARE(shown.exitCode, 0);
    const QList<QByteArray> lines = shown.out.trimmed().split('\n');
    QVERIFY2(lines.size() >= 3, shown.out.constData());
    const QStringList expected{
        QStringLiteral(R"(^\S+Z   4      off -> on   timer  cycle$)"),
        QStringLiteral(R"(^\S+Z   4       on -> off  cli  127\.0\.0\.1$)"),
        QStringLiteral(R"(^\S+Z   4      off -> on   cli  127\.0\.0\.1$)"),
    };
    for (int i = 0; i < 3; ++i)
        QVERIFY2(QRegularExpression(expected[i]).match(QString::fromUtf8(lines[i])).hasMatch(),
                 lines[i].constData());
    // The same entries as the route gives, and nothing of another relay.
    const CtlRun json = runCtl(url + QStringList{"history", "4", "--json"});
    QCOMPARE(json.exitCode, 0);
    const QJsonArray entries =
        QJsonDocument::fromJson(json.out).object().value(QStringLiteral("history")).toArray();
    QCOMPARE(entries.size(), lines.size());
    for (const QJsonValue& entry : entries)
        QCOMPARE(entry[QStringLiteral("relay")].toInt(), 4);

    const CtlRun wrong = runCtl(url + QStringList{"history", "17"});
    QCOMPARE(wrong.exitCode, 2);
    QVERIFY2(wrong.err.contains("relay must be 1 to 16"), wrong.err.constData());
}

QTEST_GUILESS_MAIN(HttpServiceTest)
#include "tst_httpservice.moc"
