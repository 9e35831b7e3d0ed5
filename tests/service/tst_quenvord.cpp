#include "FrameDecoder.h"
#include "PtyPair.h"
#include "ServiceProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <csignal>
#include <unistd.h>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;
const QByteArray Json = "application/json";

/// The relays a run of commands leaves on, starting from `state`.
std::array<std::optional<bool>, 16> applyCommands(std::array<std::optional<bool>, 16> state,
                                                  const QByteArray& bytes)
{
    FrameDecoder decoder;
    for (const DecodedFrame& frame : decoder.Feed(bytes)) {
        if (frame.kind == FrameKind::AllOn || frame.kind == FrameKind::AllOff)
            state.fill(frame.kind == FrameKind::AllOn);
        else if (frame.kind == FrameKind::RelayOn || frame.kind == FrameKind::RelayOff)
            state[frame.relay - 1] = frame.kind == FrameKind::RelayOn;
    }
    return state;
}

void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

/// Points `link` at `target` in one step, as udev replaces a by-id name.
bool relink(const QString& link, const QString& target)
{
    const QString temporary = link + QStringLiteral(".new");
    QFile::remove(temporary);
    return QFile::link(target, temporary) && ::rename(QFile::encodeName(temporary).constData(),
                                                      QFile::encodeName(link).constData()) == 0;
}

} // namespace

class QuenvordTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void requests_data();
    void requests();
    void eventsSocket();
    void commandLine_data();
    void commandLine();
    void killAndRestartLosesNothing_data();
    void killAndRestartLosesNothing();
    void cutPulseIsSentOffUnderLeave_data();
    void cutPulseIsSentOffUnderLeave();
    void unplugAndReplug();
    void security_data();
    void security();
    void exposedWithoutTokenRefusesToStart();
    void reloadOnHangup();
    void requestDuringStopIsAnswered_data();
    void requestDuringStopIsAnswered();
    void absentBoardAtStart();
    void sameVerdictEverywhere_data();
    void sameVerdictEverywhere();
    void quenvorctlThroughService_data();
    void quenvorctlThroughService();

private:
    /// Starts a service on `bench` (and `blind`, whose relays 3 and 4 are interlocked).
    void start(const QByteArray& extraConfig = {}, const QByteArray& policy = "off",
               const QByteArray& listen = "127.0.0.1:0");
    QJsonObject board(const QString& name);
    QList<int> relaysOn(const QString& name);
    Exchange call(const QByteArray& method, const QString& path, const QByteArray& body = {},
                  const Headers& headers = {});

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<PtyPair> bench_;
    std::unique_ptr<PtyPair> blind_;
    std::unique_ptr<ServiceProcess> service_;
    QNetworkAccessManager manager_;
    QString config_;
    QTcpServer busy_; // a listen address another program holds
};

void QuenvordTest::initTestCase()
{
    QVERIFY(busy_.listen(QHostAddress::LocalHost));
}

void QuenvordTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    bench_ = std::make_unique<PtyPair>();
    blind_ = std::make_unique<PtyPair>();
    QVERIFY(QFile::link(bench_->SlavePath(), dir_->filePath(QStringLiteral("bench"))));
    config_ = dir_->filePath(QStringLiteral("quenvord.conf"));
}

void QuenvordTest::cleanup()
{
    service_.reset();
    blind_.reset();
    bench_.reset();
    dir_.reset();
}

void QuenvordTest::start(const QByteArray& extraConfig, const QByteArray& policy,
                         const QByteArray& listen)
{
    const QByteArray text =
        "[http]\nlisten = " + listen + "\n" + extraConfig +
        "\n[state]\nfile = state.json\n"
        "[board.bench]\nport = " +
        QFile::encodeName(dir_->filePath(QStringLiteral("bench"))) + "\non-connect = " + policy +
        "\nlabel.5 = Pump\n"
        "[board.blind]\nport = " +
        QFile::encodeName(blind_->SlavePath()) + "\non-connect = off\ninterlock.motor = 3,4\n";
    writeFile(config_, text);
    service_ = std::make_unique<ServiceProcess>(config_);
    QVERIFY2(!service_->waitForUrl().isEmpty(), service_->log.constData());
    if (policy == "off") {
        QCOMPARE(bench_->Read(5), QByteArray("off//"));
        QCOMPARE(blind_->Read(5), QByteArray("off//"));
    }
}

Exchange QuenvordTest::call(const QByteArray& method, const QString& path, const QByteArray& body,
                            const Headers& headers)
{
    return send(manager_, method, QUrl(service_->url + path), body, headers);
}

QJsonObject QuenvordTest::board(const QString& name)
{
    return QJsonDocument::fromJson(call("GET", QStringLiteral("/api/v1/boards/") + name).body)
        .object();
}

QList<int> QuenvordTest::relaysOn(const QString& name)
{
    QList<int> on;
    for (const QJsonValue& relay : board(name).value(QStringLiteral("relays")).toArray()) {
        if (relay[QStringLiteral("on")].toBool())
            on << relay[QStringLiteral("relay")].toInt();
    }
    return on;
}

void QuenvordTest::requests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("bytes"); // at the board named in the path
    QTest::addColumn<QList<int>>("onAfter");
    QTest::addColumn<QByteArray>("answer"); // a part of the body

    const QString relay5 = QStringLiteral("/api/v1/boards/bench/relays/5");
    const QList<int> none;
    QTest::newRow("list boards") << QByteArray("GET") << "/api/v1/boards" << QByteArray()
                                 << QByteArray() << 200 << QByteArray() << none
                                 << QByteArray("\"link\":\"open\"");
    QTest::newRow("read a relay") << QByteArray("GET") << relay5 << QByteArray() << QByteArray()
                                  << 200 << QByteArray() << none
                                  << QByteArray("\"label\":\"Pump\"");
    QTest::newRow("switch on") << QByteArray("PUT") << relay5 << Json << QByteArray("{\"on\":true}")
                               << 200 << QByteArray("05+//") << QList<int>{5}
                               << QByteArray("\"source\":\"http\"");
    QTest::newRow("switch off") << QByteArray("PUT") << relay5 << Json
                                << QByteArray("{\"on\":false}") << 200 << QByteArray("05-//")
                                << none << QByteArray("\"on\":false");
    QTest::newRow("value on, plain text")
        << QByteArray("PUT") << relay5 + "/value" << QByteArray("text/plain") << QByteArray("1")
        << 200 << QByteArray("05+//") << QList<int>{5} << QByteArray("1");
    QTest::newRow("value with no content type")
        << QByteArray("PUT") << relay5 + "/value" << QByteArray() << QByteArray("1\n") << 200
        << QByteArray("05+//") << QList<int>{5} << QByteArray("1");
    QTest::newRow("read value") << QByteArray("GET") << relay5 + "/value" << QByteArray()
                                << QByteArray() << 200 << QByteArray() << none << QByteArray("0");
    QTest::newRow("value 2") << QByteArray("PUT") << relay5 + "/value" << QByteArray("text/plain")
                             << QByteArray("2") << 400 << QByteArray() << none
                             << QByteArray("0 or 1");
    QTest::newRow("pulse") << QByteArray("POST") << relay5 + "/pulse" << Json
                           << QByteArray("{\"ms\":150}") << 200 << QByteArray("05+//05-//") << none
                           << QByteArray("\"pulseUntil\":\"");
    // Numbers that fit no integer are refused before any conversion.
    QTest::newRow("pulse of 1e83 ms")
        << QByteArray("POST") << relay5 + "/pulse" << Json << QByteArray("{\"ms\":1e83}") << 400
        << QByteArray() << none << QByteArray("whole number of milliseconds");
    QTest::newRow("pattern with relay 1e83")
        << QByteArray("PUT") << "/api/v1/boards/bench/relays" << Json
        << QByteArray("{\"on\":[1,1e83],\"off\":[2]}") << 400 << QByteArray() << none
        << QByteArray("lists of relay numbers");
    QTest::newRow("toggle") << QByteArray("POST") << relay5 + "/toggle" << Json << QByteArray()
                            << 200 << QByteArray("05+//") << QList<int>{5}
                            << QByteArray("\"on\":true");
    QTest::newRow("pattern") << QByteArray("PUT") << "/api/v1/boards/bench/relays" << Json
                             << QByteArray("{\"on\":[1,3],\"off\":[2]}") << 200
                             << QByteArray("01+//03+//") << QList<int>{1, 3}
                             << QByteArray("\"relays\"");
    QTest::newRow("all on") << QByteArray("POST") << "/api/v1/boards/bench/all" << Json
                            << QByteArray("{\"on\":true}") << 200 << QByteArray("on//")
                            << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}
                            << QByteArray("\"name\":\"bench\"");
    QTest::newRow("interlock switches the partner off first")
        << QByteArray("PUT") << "/api/v1/boards/blind/relays/4" << Json
        << QByteArray("{\"on\":true}") << 200 << QByteArray("03-//04+//") << QList<int>{4}
        << QByteArray("\"on\":true");
    QTest::newRow("interlocked pattern refused whole")
        << QByteArray("PUT") << "/api/v1/boards/blind/relays" << Json
        << QByteArray("{\"on\":[1,3,4]}") << 409 << QByteArray() << none
        << QByteArray("interlocked");
    QTest::newRow("all on with an interlock")
        << QByteArray("POST") << "/api/v1/boards/blind/all" << Json << QByteArray("{\"on\":true}")
        << 409 << QByteArray() << none << QByteArray("interlocked");
    QTest::newRow("relay 0") << QByteArray("PUT") << "/api/v1/boards/bench/relays/0" << Json
                             << QByteArray("{\"on\":true}") << 400 << QByteArray() << none
                             << QByteArray("relay must be 1 to 16");
    QTest::newRow("relay 17") << QByteArray("GET") << "/api/v1/boards/bench/relays/17"
                              << QByteArray() << QByteArray() << 400 << QByteArray() << none
                              << QByteArray("relay must be 1 to 16");
    QTest::newRow("relay x") << QByteArray("PUT") << "/api/v1/boards/bench/relays/x" << Json
                             << QByteArray("{\"on\":true}") << 400 << QByteArray() << none
                             << QByteArray("relay must be 1 to 16");
    QTest::newRow("unknown board")
        << QByteArray("PUT") << "/api/v1/boards/nope/relays/1" << Json
        << QByteArray("{\"on\":true}") << 404 << QByteArray() << none << QByteArray("no board");
    QTest::newRow("malformed JSON") << QByteArray("PUT") << relay5 << Json << QByteArray("{\"on\":")
                                    << 400 << QByteArray() << none << QByteArray("malformed");
    QTest::newRow("wrong type") << QByteArray("PUT") << relay5 << Json << QByteArray("{\"on\":1}")
                                << 400 << QByteArray() << none << QByteArray("the body must be");
    QTest::newRow("unknown field")
        << QByteArray("PUT") << relay5 << Json << QByteArray("{\"on\":true,\"off\":1}") << 400
        << QByteArray() << none << QByteArray("unknown field");
    QTest::newRow("form content type")
        << QByteArray("PUT") << relay5 << QByteArray("application/x-www-form-urlencoded")
        << QByteArray("on=true") << 415 << QByteArray() << none << QByteArray("application/json");
    QTest::newRow("body too large") << QByteArray("PUT") << relay5 << Json
                                    << "{\"on\":true,\"pad\":\"" + QByteArray(20000, 'x') + "\"}"
                                    << 413 << QByteArray() << none << QByteArray("larger");
    QTest::newRow("body far too large")
        << QByteArray("PUT") << relay5 << Json << QByteArray(200000, ' ') << 413 << QByteArray()
        << none << QByteArray("too large");
    QTest::newRow("path too long")
        << QByteArray("GET") << "/api/v1/" + QString(600, u'a') << QByteArray() << QByteArray()
        << 414 << QByteArray() << none << QByteArray("too long");
    QTest::newRow("method not allowed")
        << QByteArray("DELETE") << relay5 << QByteArray() << QByteArray() << 405 << QByteArray()
        << none << QByteArray("method");
    QTest::newRow("no such path") << QByteArray("GET") << "/api/v1/relays" << QByteArray()
                                  << QByteArray() << 404 << QByteArray() << none
                                  << QByteArray("no such path");
    QTest::newRow("openapi") << QByteArray("GET") << "/api/v1/openapi.json" << QByteArray()
                             << QByteArray() << 200 << QByteArray() << none
                             << QByteArray("\"openapi\":\"3.0");
    QTest::newRow("events without upgrade")
        << QByteArray("GET") << "/api/v1/events" << QByteArray() << QByteArray() << 426
        << QByteArray() << none << QByteArray("WebSocket");
}

void QuenvordTest::requests()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, bytes);
    QFETCH(QList<int>, onAfter);
    QFETCH(QByteArray, answer);

    start();
    const QString boardName =
        path.contains(QStringLiteral("/blind")) ? QStringLiteral("blind") : QStringLiteral("bench");
    PtyPair& pair = boardName == QLatin1String("blind") ? *blind_ : *bench_;
    if (boardName == QLatin1String("blind")) { // relay 3 on, for the interlock rows
        QTest::qWait(50);
        (void)pair.ReadAvailable();
        QCOMPARE(call("PUT", QStringLiteral("/api/v1/boards/blind/relays/3"), "{\"on\":true}",
                      {{"Content-Type", Json}})
                     .status,
                 200);
        QCOMPARE(pair.Read(5), QByteArray("03+//"));
    }

    Headers headers;
    if (!contentType.isEmpty())
        headers.append({"Content-Type", contentType});
    const Exchange exchange = call(method, path, body, headers);
    // Past the connection's limit the service answers 413 and closes at once; a client still
    // sending may see only the close.
    const bool cutOff = body.size() > 64 * 1024 && exchange.status == 0;
    if (!cutOff) {
        QVERIFY2(exchange.error.isEmpty(), qPrintable(exchange.error));
        QCOMPARE(exchange.status, status);
        QVERIFY2(exchange.body.contains(answer), exchange.body.constData());
    }
    QVERIFY(exchange.header("Access-Control-Allow-Origin").isEmpty());
    // What reached the board: exactly these bytes, and nothing more soon after.
    QCOMPARE(pair.Read(bytes.size(), 5000), bytes);
    QTest::qWait(50);
    QCOMPARE(pair.ReadAvailable(), QByteArray());
    QList<int> expectedOn = onAfter;
    if (boardName == QLatin1String("blind") && status != 200)
        expectedOn = {3};
    QCOMPARE(relaysOn(boardName), expectedOn);
}

void QuenvordTest::eventsSocket()
{
    start("token.reader = read:read-0123456789abcdef\n");
    QString ws = service_->url;
    ws.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    const QUrl events(ws + QStringLiteral("/api/v1/events"));

    // With tokens required, nothing comes before the token, and then the whole state.
    QWebSocket socket;
    QSignalSpy messages(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy connected(&socket, &QWebSocket::connected);
    socket.open(events);
    QVERIFY(connected.wait(10000));
    QVERIFY(!messages.wait(300));
    socket.sendTextMessage(QStringLiteral("{\"token\":\"read-0123456789abcdef\"}"));
    QVERIFY(messages.wait(10000));
    QJsonObject message =
        QJsonDocument::fromJson(messages.takeFirst().at(0).toString().toUtf8()).object();
    QCOMPARE(message.value(QStringLiteral("type")).toString(), QStringLiteral("state"));
    QCOMPARE(message.value(QStringLiteral("boards")).toArray().size(), 2);

    // A change anywhere arrives as one message.
    QCOMPARE(call("PUT", QStringLiteral("/api/v1/boards/bench/relays/2"), "{\"on\":true}",
                  {{"Content-Type", Json}, {"Authorization", "Bearer read-0123456789abcdef"}})
                 .status,
             403);
    bench_->CloseMaster();
    QTRY_VERIFY2_WITH_TIMEOUT(!messages.isEmpty(), service_->log.constData(), 10000);
    message = QJsonDocument::fromJson(messages.takeFirst().at(0).toString().toUtf8()).object();
    QCOMPARE(message.value(QStringLiteral("type")).toString(), QStringLiteral("link"));
    QCOMPARE(message.value(QStringLiteral("link")).toString(), QStringLiteral("lost"));

    // A page that joins after the change is given the state as it is now, not as the first
    // page was given it.
    QWebSocket later;
    QSignalSpy laterMessages(&later, &QWebSocket::textMessageReceived);
    QSignalSpy laterConnected(&later, &QWebSocket::connected);
    later.open(events);
    QVERIFY(laterConnected.wait(10000));
    later.sendTextMessage(QStringLiteral("{\"token\":\"read-0123456789abcdef\"}"));
    QVERIFY(laterMessages.wait(10000));
    message = QJsonDocument::fromJson(laterMessages.takeFirst().at(0).toString().toUtf8()).object();
    QCOMPARE(message.value(QStringLiteral("type")).toString(), QStringLiteral("state"));
    bool benchLost = false;
    for (const QJsonValue board : message.value(QStringLiteral("boards")).toArray()) {
        if (board[QStringLiteral("name")] == QStringLiteral("bench"))
            benchLost = board[QStringLiteral("link")] == QStringLiteral("lost");
    }
    QVERIFY2(benchLost, QJsonDocument(message).toJson().constData());

    // A wrong token closes with 4401.
    QWebSocket wrong;
    QSignalSpy wrongClosed(&wrong, &QWebSocket::disconnected);
    QSignalSpy wrongConnected(&wrong, &QWebSocket::connected);
    wrong.open(events);
    QVERIFY(wrongConnected.wait(10000));
    wrong.sendTextMessage(QStringLiteral("{\"token\":\"nope\"}"));
    QVERIFY(wrongClosed.wait(10000));
    QCOMPARE(int(wrong.closeCode()), 4401);

    // A page from another site gets no handshake at all.
    QWebSocket foreign;
    QSignalSpy foreignError(&foreign,
                            QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
    QSignalSpy foreignConnected(&foreign, &QWebSocket::connected);
    QNetworkRequest request(events);
    request.setRawHeader("Origin", "http://evil.example");
    foreign.open(request);
    QVERIFY(foreignError.wait(10000));
    QCOMPARE(foreignConnected.count(), 0);
}

void QuenvordTest::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");

    const QByteArray good = "[board.b]\nport = /dev/null\n";
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << good << 0
                               << QByteArray("quenvord 0.");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << good << 0
                            << QByteArray("--check-config");
    QTest::newRow("check a good file")
        << QStringList{QStringLiteral("--check-config")} << good << 0 << QByteArray("good");
    QTest::newRow("check a bad file")
        << QStringList{QStringLiteral("--check-config")} << good + "flavour = mint\n"
        << 2 << QByteArray("quenvord.conf:3: unknown key \"flavour\"");
    QTest::newRow("bad option") << QStringList{QStringLiteral("--frobnicate")} << good << 2
                                << QByteArray("frobnicate");
    QTest::newRow("listen address taken")
        << QStringList{}
        << "[http]\nlisten = 127.0.0.1:" + QByteArray::number(busy_.serverPort()) +
               "\n[board.b]\nport = /nonexistent/tty\n"
        << 3 << QByteArray("127.0.0.1");
}

void QuenvordTest::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, config);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    writeFile(config_, config + "[state]\nfile = state.json\n");
    QProcess process;
    process.start(QStringLiteral(QUENVORD_PATH),
                  QStringList{QStringLiteral("--config"), config_} + arguments);
    QVERIFY(process.waitForFinished(20000));
    const QByteArray all = process.readAllStandardOutput() + process.readAllStandardError();
    QVERIFY2(all.contains(output), all.constData());
    QCOMPARE(process.exitCode(), exitCode);
}

void QuenvordTest::killAndRestartLosesNothing_data()
{
    QTest::addColumn<int>("clients");
    QTest::newRow("one client, one change at a time") << 1;
    // Changes arrive while a save runs, so the saver writes several in one go.
    QTest::newRow("eight clients at once") << 8;
}

void QuenvordTest::killAndRestartLosesNothing()
{
    QFETCH(int, clients);
    start({}, "restore");
    // Streams of changes, one request at a time per client; kill -9 lands while some are in
    // flight. Each client has relays of its own, so a relay has at most one change in flight.
    const int relaysEach = 16 / clients;
    const int killAfter = 40 + 5 * clients;
    std::array<std::optional<bool>, 16> acknowledged{};
    std::array<std::optional<bool>, 16> inFlight{};
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    std::vector<int> sent(clients, 0);
    int answered = 0;
    bool killed = false;
    std::function<void(int)> next = [&](int client) {
        const int relay = 1 + client * relaysEach + sent[client] % relaysEach;
        const bool on = (sent[client] / relaysEach) % 2 == 0;
        QNetworkRequest request(
            QUrl(service_->url + QStringLiteral("/api/v1/boards/bench/relays/%1").arg(relay)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, Json);
        inFlight[relay - 1] = on;
        QNetworkReply* reply =
            managers[client]->put(request, on ? "{\"on\":true}" : "{\"on\":false}");
        ++sent[client];
        QObject::connect(reply, &QNetworkReply::finished, this, [&, client, relay, on, reply] {
            reply->deleteLater();
            // An answer the service wrote before it died still counts: it was acknowledged.
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
                return;
            acknowledged[relay - 1] = on;
            inFlight[relay - 1].reset();
            if (++answered == killAfter) {
                killed = true;
                ::kill(pid_t(service_->process.processId()), SIGKILL);
            }
            if (!killed)
                next(client);
        });
    };
    for (int client = 0; client < clients; ++client) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        next(client);
    }
    QTRY_VERIFY_WITH_TIMEOUT(service_->process.state() == QProcess::NotRunning, 30000);
    QCOMPARE(service_->process.exitStatus(), QProcess::CrashExit);
    // Let every answer that was already on its way arrive.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(managers.cbegin(), managers.cend(),
                    [](const std::unique_ptr<QNetworkAccessManager>& manager) {
                        return manager->findChildren<QNetworkReply*>().isEmpty();
                    }),
        10000);
    (void)bench_->Read(100000, 300); // what the first run sent

    // The restart restores: what it sends is every acknowledged state, or, for a relay whose
    // change was in flight at the kill, possibly that change.
    service_ = std::make_unique<ServiceProcess>(config_);
    QVERIFY2(!service_->waitForUrl().isEmpty(), service_->log.constData());
    QByteArray restored;
    auto complete = [&] {
        restored += bench_->ReadAvailable();
        const auto atBoard = applyCommands({}, restored);
        // A relay whose first change was in flight may have nothing to restore.
        for (int i = 0; i < 16; ++i) {
            if (acknowledged[i] && !atBoard[i])
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(complete(), 10000);
    QTest::qWait(100);
    restored += bench_->ReadAvailable();
    const auto atBoard = applyCommands({}, restored);
    int changedInFlight = 0;
    for (int relay = 1; relay <= 16; ++relay) {
        const auto& board = atBoard[relay - 1];
        const bool ok = board == acknowledged[relay - 1] ||
                        (inFlight[relay - 1] && board == inFlight[relay - 1]);
        changedInFlight +=
            inFlight[relay - 1] && board == inFlight[relay - 1] && board != acknowledged[relay - 1];
        QVERIFY2(
            ok,
            qPrintable(
                QStringLiteral("relay %1 after %2").arg(relay).arg(QString::fromLatin1(restored))));
    }
    qInfo("kill -9 after %d acknowledged changes from %d clients (%d in flight kept); the "
          "restart re-sent %lld bytes: %s",
          answered, clients, changedInFlight, qlonglong(restored.size()), restored.constData());
    // And the service reports what the board now has.
    const QJsonArray relays =
        board(QStringLiteral("bench")).value(QStringLiteral("relays")).toArray();
    for (int relay = 1; relay <= 16; ++relay) {
        if (atBoard[relay - 1])
            QCOMPARE(relays.at(relay - 1)[QStringLiteral("on")].toBool(), *atBoard[relay - 1]);
    }
}

void QuenvordTest::cutPulseIsSentOffUnderLeave_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("pulse") << QByteArray("POST")
                           << QStringLiteral("/api/v1/boards/bench/relays/2/pulse")
                           << QByteArray("{\"ms\":60000}");
    QTest::newRow("lease") << QByteArray("PUT") << QStringLiteral("/api/v1/boards/bench/relays/2")
                           << QByteArray("{\"on\":true,\"lease_ms\":60000}");
}

void QuenvordTest::cutPulseIsSentOffUnderLeave()
{
    // "leave" sends nothing at a start, but a pulse or lease that kill -9 cut still ends with
    // its relay off, on the board and not only in the history.
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    start({}, "leave");
    QCOMPARE(call(method, path, body, {{"Content-Type", Json}}).status, 200);
    QCOMPARE(bench_->Read(5), QByteArray("02+//"));
    ::kill(pid_t(service_->process.processId()), SIGKILL);
    QVERIFY(service_->process.waitForFinished(5000));
    service_ = std::make_unique<ServiceProcess>(config_);
    QVERIFY2(!service_->waitForUrl().isEmpty(), service_->log.constData());
    QCOMPARE(bench_->Read(5, 5000), QByteArray("02-//"));
    const QJsonObject relay =
        board(QStringLiteral("bench")).value(QStringLiteral("relays")).toArray().at(1).toObject();
    QCOMPARE(relay.value(QStringLiteral("known")).toBool(), true);
    QCOMPARE(relay.value(QStringLiteral("on")).toBool(), false);
}

void QuenvordTest::unplugAndReplug()
{
    start();
    const QString bench = QStringLiteral("bench");
    bench_->CloseMaster();
    QTRY_COMPARE_WITH_TIMEOUT(board(bench).value(QStringLiteral("link")).toString(),
                              QStringLiteral("lost"), 10000);
    QVERIFY(!board(bench).value(QStringLiteral("reason")).toString().isEmpty());
    const Exchange refused = call("PUT", QStringLiteral("/api/v1/boards/bench/relays/1"),
                                  "{\"on\":true}", {{"Content-Type", Json}});
    QCOMPARE(refused.status, 503);

    // Plugged back: a new device behind the same name.
    auto replugged = std::make_unique<PtyPair>();
    QElapsedTimer timer;
    QVERIFY(relink(dir_->filePath(bench), replugged->SlavePath()));
    timer.start();
    // The policy ("off") reaches the new device. The watch makes this well under a second; the
    // ceiling only tells a watch that works from the slow retry.
    QCOMPARE(replugged->Read(5, 3000), QByteArray("off//"));
    const qint64 reopened = timer.elapsed();
    qInfo("replugged device reopened and the policy re-sent after %lld ms", reopened);
    QVERIFY(reopened < 3000);
    QCOMPARE(board(bench).value(QStringLiteral("link")).toString(), QStringLiteral("open"));
    QCOMPARE(call("PUT", QStringLiteral("/api/v1/boards/bench/relays/1"), "{\"on\":true}",
                  {{"Content-Type", Json}})
                 .status,
             200);
    QCOMPARE(replugged->Read(5), QByteArray("01+//"));
    bench_ = std::move(replugged);
}

void QuenvordTest::security_data()
{
    QTest::addColumn<bool>("tokens");
    QTest::addColumn<bool>("exposed"); // listening on every address, not only loopback
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("host"); // empty: as the client sends it
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<int>("status");

    const QByteArray read = "Bearer read-0123456789abcdef";
    const QByteArray control = "Bearer control-0123456789abcdef";
    const QByteArray none;
    // Without tokens, on loopback.
    QTest::newRow("open: GET") << false << false << QByteArray("GET") << none << none << none
                               << none << 200;
    QTest::newRow("open: PUT json")
        << false << false << QByteArray("PUT") << Json << none << none << none << 200;
    QTest::newRow("open: PUT text/plain")
        << false << false << QByteArray("PUT") << QByteArray("text/plain") << none << none << none
        << 415;
    QTest::newRow("open: POST is not PUT")
        << false << false << QByteArray("POST") << Json << none << none << none << 405;
    QTest::newRow("open: OPTIONS preflight")
        << false << false << QByteArray("OPTIONS") << none << none << none
        << QByteArray("http://evil.example") << 403;
    QTest::newRow("open: Host localhost") << false << false << QByteArray("GET") << none << none
                                          << QByteArray("localhost:8417") << none << 200;
    QTest::newRow("open: Host of a rebinding name")
        << false << false << QByteArray("GET") << none << none << QByteArray("evil.example:8417")
        << none << 421;
    QTest::newRow("open: configured Host name") << false << false << QByteArray("GET") << none
                                                << none << QByteArray("relays.lan") << none << 200;
    QTest::newRow("open: cross-site PUT") << false << false << QByteArray("PUT") << Json << none
                                          << none << QByteArray("http://evil.example") << 403;
    // With tokens.
    QTest::newRow("tokens: GET without")
        << true << false << QByteArray("GET") << none << none << none << none << 401;
    QTest::newRow("tokens: GET read")
        << true << false << QByteArray("GET") << none << read << none << none << 200;
    QTest::newRow("tokens: PUT read")
        << true << false << QByteArray("PUT") << Json << read << none << none << 403;
    QTest::newRow("tokens: PUT control")
        << true << false << QByteArray("PUT") << Json << control << none << none << 200;
    QTest::newRow("tokens: wrong token")
        << true << false << QByteArray("PUT") << Json
        << QByteArray("Bearer control-0123456789abcdeX") << none << none << 401;
    QTest::newRow("tokens: Basic scheme") << true << false << QByteArray("GET") << none
                                          << QByteArray("Basic cmVhZDp4") << none << none << 401;
    QTest::newRow("exposed: GET without")
        << true << true << QByteArray("GET") << none << none << none << none << 401;
    QTest::newRow("exposed: PUT control")
        << true << true << QByteArray("PUT") << Json << control << none << none << 200;
    QTest::newRow("tokens: good token, bad Host")
        << true << false << QByteArray("GET") << none << control << QByteArray("evil.example")
        << none << 421;
}

void QuenvordTest::security()
{
    QFETCH(bool, tokens);
    QFETCH(bool, exposed);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, origin);
    QFETCH(int, status);

    QByteArray extra = "hosts = relays.lan\n";
    if (tokens)
        extra += "token.reader = read:read-0123456789abcdef\n"
                 "token.panel = control:control-0123456789abcdef\n";
    start(extra, "off", exposed ? "0.0.0.0:0" : "127.0.0.1:0");
    Headers headers;
    if (!contentType.isEmpty())
        headers.append({"Content-Type", contentType});
    if (!authorization.isEmpty())
        headers.append({"Authorization", authorization});
    if (!host.isEmpty())
        headers.append({"Host", host});
    if (!origin.isEmpty())
        headers.append({"Origin", origin});
    const QByteArray body =
        method == "GET" || method == "OPTIONS" ? QByteArray() : QByteArray("{\"on\":true}");
    const Exchange exchange =
        call(method, QStringLiteral("/api/v1/boards/bench/relays/7"), body, headers);
    QCOMPARE(exchange.status, status);
    QVERIFY(exchange.header("Access-Control-Allow-Origin").isEmpty());
    QCOMPARE(bench_->Read(5, status == 200 && method == "PUT" ? 5000 : 200),
             status == 200 && method == "PUT" ? QByteArray("07+//") : QByteArray());
    // No secret ever reaches the log.
    service_->process.waitForReadyRead(100);
    QVERIFY(!service_->log.contains("0123456789abcdef"));
}

void QuenvordTest::exposedWithoutTokenRefusesToStart()
{
    writeFile(config_, "[http]\nlisten = 0.0.0.0:0\n[board.b]\nport = /dev/null\n");
    QProcess process;
    process.start(QStringLiteral(QUENVORD_PATH), {QStringLiteral("--config"), config_});
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardError().contains("needs a token"));
}

void QuenvordTest::reloadOnHangup()
{
    start();
    const QString relay5 = QStringLiteral("/api/v1/boards/bench/relays/5");
    // A bad file is refused and the running configuration stays.
    QByteArray text;
    {
        QFile file(config_);
        QVERIFY(file.open(QIODevice::ReadOnly));
        text = file.readAll();
    }
    writeFile(config_, text + "bogus = 1\n");
    ::kill(pid_t(service_->process.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(service_->log.contains("reload refused"), 10000);
    QVERIFY(call("GET", relay5).body.contains("\"label\":\"Pump\""));
    // A good one takes effect at once, and the unchanged port stays open (no policy re-sent).
    text.replace("label.5 = Pump", "label.5 = Fountain");
    writeFile(config_, text);
    ::kill(pid_t(service_->process.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(call("GET", relay5).body.contains("\"label\":\"Fountain\""), 10000);
    QCOMPARE(bench_->ReadAvailable(), QByteArray());
    QCOMPARE(service_->process.state(), QProcess::Running);
}

void QuenvordTest::requestDuringStopIsAnswered_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("lastBytes"); // sent after the signal
    QTest::addColumn<int>("delayMs");   // from the signal to them

    const QByteArray read = "GET /api/v1/boards/bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const QByteArray change = "PUT /api/v1/boards/bench/relays/2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n"
                              "{\"on\":true}";
    for (const int delay : {0, 5, 10, 20, 30}) {
        QTest::addRow("a read, its end %d ms after the signal", delay) << read << 2 << delay;
        QTest::addRow("a change, its body %d ms after the signal", delay) << change << 11 << delay;
    }
    QTest::newRow("a change held for its save") << change << 0 << 0;
}

void QuenvordTest::requestDuringStopIsAnswered()
{
    QFETCH(QByteArray, request);
    QFETCH(int, lastBytes);
    QFETCH(int, delayMs);
    start();
    const QUrl url(service_->url);
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.connectToHost(url.host(), quint16(url.port()));
    QVERIFY(socket.waitForConnected(10000));
    socket.write(request.chopped(lastBytes));
    QVERIFY(socket.waitForBytesWritten(10000));
    if (lastBytes == 0)
        QCOMPARE(bench_->Read(5), QByteArray("02+//")); // the change is on its way
    service_->process.terminate();
    if (lastBytes != 0) {
        QTest::qWait(delayMs);
        socket.write(request.right(lastBytes));
        QVERIFY(socket.flush());
    }
    QVERIFY(service_->process.waitForFinished(20000));
    QCOMPARE(service_->process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(service_->process.exitCode() == 0, service_->log.constData());
    // Served, or told that the service stops; never left without an answer.
    QTRY_VERIFY_WITH_TIMEOUT(received.contains("\r\n\r\n"), 10000);
    QVERIFY2(received.startsWith("HTTP/1.1 200 ") || received.startsWith("HTTP/1.1 503 "),
             received.constData());
}

void QuenvordTest::absentBoardAtStart()
{
    // The adapter is not plugged in at boot: the service serves, says why, and takes the board
    // when it comes.
    const QString late = dir_->filePath(QStringLiteral("late"));
    writeFile(config_, "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n"
                       "[board.bench]\nport = " +
                           QFile::encodeName(late) + "\non-connect = off\n");
    service_ = std::make_unique<ServiceProcess>(config_);
    QVERIFY2(!service_->waitForUrl().isEmpty(), service_->log.constData());
    const QJsonObject absent = board(QStringLiteral("bench"));
    QCOMPARE(absent.value(QStringLiteral("link")).toString(), QStringLiteral("failed"));
    const QByteArray reason = absent.value(QStringLiteral("reason")).toString().toUtf8();
    QVERIFY(!reason.isEmpty());
    // Said once, with the board and its port.
    QVERIFY2(service_->log.contains("bench: " + QFile::encodeName(late) + " failed: " + reason),
             service_->log.constData());
    QVERIFY2(service_->log.count(reason) == 1, service_->log.constData());
    QCOMPARE(call("PUT", QStringLiteral("/api/v1/boards/bench/relays/1"), "{\"on\":true}",
                  {{"Content-Type", Json}})
                 .status,
             503);

    PtyPair plugged;
    QElapsedTimer timer;
    QVERIFY(relink(late, plugged.SlavePath()));
    timer.start();
    QCOMPARE(plugged.Read(5, 2000), QByteArray("off//"));
    qInfo("absent board taken and its policy sent %lld ms after it appeared", timer.elapsed());
    QVERIFY(timer.elapsed() < 2000);
    QTRY_COMPARE_WITH_TIMEOUT(board(QStringLiteral("bench")).value(QStringLiteral("link")),
                              QJsonValue(QStringLiteral("open")), 2000);
    QCOMPARE(service_->process.state(), QProcess::Running);
}

void QuenvordTest::sameVerdictEverywhere_data()
{
    QTest::addColumn<QByteArray>("extra"); // added to a good file with one board
    QTest::addColumn<bool>("good");
    QTest::addColumn<QByteArray>("problem");

    const QByteArray mqtt = "[mqtt]\nbroker = mqtt://127.0.0.1:1\n";
    QTest::newRow("good") << QByteArray() << true << QByteArray();
    QTest::newRow("good mqtt") << mqtt + "topic = lab/relays\nservice-id = lab-1\n"
                               << true << QByteArray();
    QTest::newRow("state in a missing directory")
        << QByteArray("[state]\nfile = new/deeper/state.json\n") << true << QByteArray();
    QTest::newRow("state below a file")
        << QByteArray("[state]\nfile = candidate.conf/state.json\n") << false
        << QByteArray(":7: cannot make the state directory");
    QTest::newRow("broker not a URL") << QByteArray("[mqtt]\nbroker = mqtt://\n") << false
                                      << QByteArray(":7: broker must be a URL");
    QTest::newRow("mqtt without broker")
        << QByteArray("[mqtt]\ntopic = q\n") << false << QByteArray(":6: [mqtt] has no broker");
    QTest::newRow("topic with a wildcard")
        << mqtt + "topic = a/#\n"
        << false << QByteArray(":8: topic \"a/#\" cannot start a topic");
    QTest::newRow("missing password file") << mqtt + "username = u\npassword-file = nope\n"
                                           << false << QByteArray(":9: cannot read the password");
    QTest::newRow("tls-ca on a plain broker") << mqtt + "tls-ca = candidate.conf\n"
                                              << false << QByteArray(":8: tls-ca is set but");
    QTest::newRow("unknown key") << QByteArray("colour = red\n") << false
                                 << QByteArray(":6: unknown key");
}

void QuenvordTest::sameVerdictEverywhere()
{
    QFETCH(QByteArray, extra);
    QFETCH(bool, good);
    QFETCH(QByteArray, problem);
    const QByteArray base = "[http]\nlisten = 127.0.0.1:0\n[board.bench]\nport = " +
                            QFile::encodeName(dir_->filePath(QStringLiteral("bench"))) +
                            "\non-connect = leave\n";
    // Every file names its state file: the defaults may be the system's own.
    if (!extra.contains("[state]"))
        extra += "[state]\nfile = state.json\n";
    const QString candidate = dir_->filePath(QStringLiteral("candidate.conf"));
    writeFile(candidate, base + extra);

    // --check-config
    QProcess check;
    check.start(QStringLiteral(QUENVORD_PATH),
                {QStringLiteral("--check-config"), QStringLiteral("--config"), candidate});
    QVERIFY(check.waitForFinished(20000));
    const QByteArray checkSaid = check.readAllStandardError();
    QCOMPARE(check.exitCode(), good ? 0 : 2);
    QVERIFY2(checkSaid.contains(problem), checkSaid.constData());

    // A start.
    {
        ServiceProcess started(candidate);
        const bool serving = !started.waitForUrl().isEmpty();
        QCOMPARE(serving, good);
        if (!good) {
            QVERIFY(started.process.state() == QProcess::NotRunning ||
                    started.process.waitForFinished(20000));
            QCOMPARE(started.process.exitCode(), 2);
            QVERIFY2(started.log.contains(problem), started.log.constData());
        }
    }
    QVERIFY(QDir(dir_->filePath(QStringLiteral("new"))).removeRecursively());

    // A reload of a service started on the good file without the extra lines.
    writeFile(config_, base + "[state]\nfile = state.json\n");
    service_ = std::make_unique<ServiceProcess>(config_);
    QVERIFY2(!service_->waitForUrl().isEmpty(), service_->log.constData());
    writeFile(config_, base + extra);
    ::kill(pid_t(service_->process.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(service_->log.contains("configuration reloaded") ||
                                 service_->log.contains("reload refused"),
                             10000);
    QCOMPARE(service_->log.contains("configuration reloaded"), good);
    QVERIFY2(service_->log.contains(problem), service_->log.constData());
    if (QTest::currentDataTag() == QByteArrayLiteral("state in a missing directory")) {
        QVERIFY(QFileInfo(dir_->filePath(QStringLiteral("new/deeper"))).isDir());
        // A change is saved in the new place and answered as saved.
        QCOMPARE(call("PUT", QStringLiteral("/api/v1/boards/bench/relays/2"), "{\"on\":true}",
                      {{"Content-Type", Json}})
                     .status,
                 200);
    }
    QCOMPARE(service_->process.state(), QProcess::Running);
}

void QuenvordTest::quenvorctlThroughService_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("output");

    auto words = [](const char* text) { return QString::fromLatin1(text).split(u' '); };
    QTest::newRow("on") << words("--board bench on 5") << 0 << QByteArray("05+//") << QByteArray();
    QTest::newRow("set") << words("--board bench set 5=on 6=on 7=off") << 0
                         << QByteArray("05+//06+//") << QByteArray();
    QTest::newRow("pulse timed by the service")
        << words("--board bench pulse 2 100") << 0 << QByteArray("02+//02-//") << QByteArray();
    QTest::newRow("get") << words("--board bench get") << 0 << QByteArray()
                         << QByteArray(" 5  off      Pump  (policy");
    QTest::newRow("get --json") << words("--board bench get --json") << 0 << QByteArray()
                                << QByteArray("\"name\":\"bench\"");
    QTest::newRow("two boards, none named")
        << words("on 1") << 2 << QByteArray() << QByteArray("name one with --board");
    QTest::newRow("bad setting") << words("--board bench set 5=maybe") << 2 << QByteArray()
                                 << QByteArray("N=on or N=off");
    QTest::newRow("refused by an interlock")
        << words("--board blind set 3=on 4=on") << 2 << QByteArray() << QByteArray("interlocked");
    QTest::newRow("service down") << QStringList{QStringLiteral("--url"),
                                                 QStringLiteral("http://127.0.0.1:1"),
                                                 QStringLiteral("get")}
                                  << 3 << QByteArray() << QByteArray("refused");
}

void QuenvordTest::quenvorctlThroughService()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, output);
    start();
    QProcess ctl;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUENVOR_URL"), service_->url);
    ctl.setProcessEnvironment(environment);
    ctl.start(QStringLiteral(QUENVORCTL_PATH), arguments);
    QVERIFY(ctl.waitForFinished(30000));
    const QByteArray all = ctl.readAllStandardOutput() + ctl.readAllStandardError();
    QVERIFY2(all.contains(output), all.constData());
    QCOMPARE(ctl.exitCode(), exitCode);
    QCOMPARE(bench_->Read(bytes.size(), 5000), bytes);
    // Changes through quenvorctl are the command line's (a pulse's end is the timer's).
    if (!bytes.isEmpty() && !QByteArray(QTest::currentDataTag()).startsWith("pulse"))
        QVERIFY(board(QStringLiteral("bench"))
                    .value(QStringLiteral("relays"))
                    .toArray()
                    .at(bytes.mid(0, 2).toInt() - 1)[QStringLiteral("source")] ==
                QStringLiteral("cli"));
}

QTEST_GUILESS_MAIN(QuenvordTest)
#include "tst_quenvord.moc"
