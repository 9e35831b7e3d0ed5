#include "MosquittoBroker.h"
#include "ServiceProcess.h"
#include "StateStore.h"

#include <QDir>
#include <QFile>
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
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return socket >= 0 &&
               ::bind(socket, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
               (::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ||
                errno == EINPROGRESS);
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
    void httpsWithCurl();
    void revokedTokenClosesItsStream();
    void loopbackTrustReachesTheEvents_data();
    void loopbackTrustReachesTheEvents();
    void noSecretInTheLog();

private:
    void start(const QByteArray& http, const QStringList& environment = {},
               bool descriptorLimit = false, const QByteArray& more = {});

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<ServiceProcess> service_;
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
                            bool descriptorLimit, const QByteArray& more)
{
    writeFile(config_, "[http]\n" + http + "\n[state]\nfile = state.json\n" + boardSection_ + more);
    service_ = std::make_unique<ServiceProcess>(config_, QStringList{}, [&](QProcess& process) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& pair : environment)
            env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        process.setProcessEnvironment(env);
        if (descriptorLimit) {
            // systemd's default soft limit, made the hard one too: the service cannot raise it.
            process.setChildProcessModifier([] {
                const rlimit limit{1024, 1024};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            });
        }
    });
    QVERIFY2(!service_->waitForUrl().isEmpty(), service_->log.constData());
    QTRY_VERIFY_WITH_TIMEOUT(!board_->lines.isEmpty(), 10000); // the policy's "all off"
    board_->lines.clear();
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
    start("listen = 127.0.0.1:0\nidle-timeout = 2s\n", {}, true,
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
    start("listen = 127.0.0.1:0\ntoken.x = control:x-0123456789abcdef\nloopback = " + trust +
          "\n");
    QString ws = service_->url;
    ws.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    QWebSocket events;
    QSignalSpy messages(&events, &QWebSocket::textMessageReceived);
    QSignalSpy closed(&events, &QWebSocket::disconnected);
    events.open(QUrl(ws + QStringLiteral("/api/v1/events")));
    if (admitted) {
        QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 10000);
        QVERIFY(messages.constFirst().at(0).toString().contains(QStringLiteral("\"type\":\"state\"")));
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

QTEST_GUILESS_MAIN(HttpServiceTest)
#include "tst_httpservice.moc"
