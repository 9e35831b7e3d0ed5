#include "Auth.h"
#include "EngineFixture.h"
#include "HttpApi.h"
#include "HttpServer.h"
#include "StateStore.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace quenvor::service;
using namespace quenvor::testing;

namespace {

/// "/held/N" answers "held N" once save N is done; "/now" answers at once.
std::optional<HttpReply> heldOrNow(const HttpRequest& request)
{
    if (request.path == "/now")
        return HttpReply::text("now");
    if (request.path.startsWith("/held/")) {
        HttpReply reply = HttpReply::text("held " + request.path.mid(6));
        reply.afterSave = request.path.mid(6).toULongLong();
        return reply;
    }
    return std::nullopt;
}

QString listen(HttpServer& server)
{
    QString error;
    if (!server.listen({ListenAddress{QHostAddress::LocalHost, 0}}, error))
        return {};
    return server.urls().value(0);
}

struct Exchange {
    int status = 0;
    QByteArray body;
};

Exchange send(const QByteArray& method, const QUrl& url, const QByteArray& body = {})
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(20000);
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

/// A client on a connection of its own that sends requests as they are written, whether or
/// not the earlier ones have been answered.
struct RawClient {
    explicit RawClient(const QUrl& url)
    {
        socket.connectToHost(url.host(), quint16(url.port()));
        socket.waitForConnected(10000);
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                         [this] { received += socket.readAll(); });
    }
    void get(const QByteArray& path)
    {
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    QTcpSocket socket;
    QByteArray received;
};

} // namespace

/// Answers that wait for their change to be saved: in each connection's order, replaced by the
/// store's error when the save fails, and dropped without harm when the client has gone.
class HttpServerTest : public QObject {
    Q_OBJECT
private slots:
    void heldAnswerWaitsForItsSaveInOrder();
    void clientThatLeavesWhileItsAnswerWaits();
    void changeIsAnsweredOnceSavedOrWithTheStoreError_data();
    void changeIsAnsweredOnceSavedOrWithTheStoreError();
};

void HttpServerTest::heldAnswerWaitsForItsSaveInOrder()
{
    HttpServer server;
    server.addHandler(heldOrNow);
    const QUrl url(listen(server));
    QVERIFY(url.isValid());

    RawClient client(url);
    client.get("/held/7");
    QTRY_VERIFY_WITH_TIMEOUT(server.heldAnswers() == 1, 10000);
    // Asked before the first is answered: it waits its turn behind it, unread.
    client.get("/now");
    server.release(6);
    QVERIFY(server.heldAnswers() == 1);
    QVERIFY(client.received.isEmpty());
    server.release(7);
    QVERIFY(server.heldAnswers() == 0);
    QTRY_VERIFY_WITH_TIMEOUT(client.received.contains("now"), 10000);
    QVERIFY(client.received.startsWith("HTTP/1.1 200"));
    QVERIFY(client.received.indexOf("held 7") < client.received.indexOf("now"));

    // Another connection is not held back by this one's wait.
    client.received.clear();
    client.get("/held/9");
    QTRY_VERIFY_WITH_TIMEOUT(server.heldAnswers() == 1, 10000);
    QCOMPARE(send("GET", url.resolved(QUrl(QStringLiteral("/now")))).body, QByteArray("now"));
    // A failed save answers with the error it is given instead.
    server.fail(9, HttpReply::error(500, QStringLiteral("the state could not be saved")));
    QTRY_VERIFY_WITH_TIMEOUT(client.received.contains("could not be saved"), 10000);
    QVERIFY(client.received.startsWith("HTTP/1.1 500"));
    QVERIFY(!client.received.contains("held 9"));
}

void HttpServerTest::clientThatLeavesWhileItsAnswerWaits()
{
    HttpServer server;
    server.addHandler(heldOrNow);
    const QUrl url(listen(server));
    QVERIFY(url.isValid());

    // Gone just before its save is done: released at once, whatever the server has seen.
    {
        RawClient client(url);
        client.get("/held/7");
        QTRY_VERIFY_WITH_TIMEOUT(server.heldAnswers() == 1, 10000);
        client.socket.abort();
    }
    server.release(7);
    QVERIFY(server.heldAnswers() == 0);

    // Gone long before: its answer is dropped as other saves finish, and its own save finds
    // nothing left to write to.
    {
        RawClient client(url);
        client.get("/held/9");
        QTRY_VERIFY_WITH_TIMEOUT(server.heldAnswers() == 1, 10000);
        client.socket.disconnectFromHost();
    }
    QTRY_VERIFY_WITH_TIMEOUT((server.release(8), server.heldAnswers() == 0), 10000);
    server.release(9);

    // And the server goes on serving.
    QCOMPARE(send("GET", url.resolved(QUrl(QStringLiteral("/now")))).body, QByteArray("now"));
}

void HttpServerTest::changeIsAnsweredOnceSavedOrWithTheStoreError_data()
{
    QTest::addColumn<bool>("savable");
    QTest::addColumn<int>("status");
    QTest::newRow("saved: 200 with the relay") << true << 200;
    QTest::newRow("not saved: 500 with the store's error, the bytes already sent") << false << 500;
}

void HttpServerTest::changeIsAnsweredOnceSavedOrWithTheStoreError()
{
    QFETCH(bool, savable);
    QFETCH(int, status);
    QTemporaryDir dir;
    // A regular file where the directory should be makes every save fail, root included.
    const QString stateDir = dir.filePath(QStringLiteral("state"));
    if (savable) {
        QVERIFY(QDir().mkpath(stateDir));
    } else {
        QFile blocker(stateDir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const QString stateFile = stateDir + QStringLiteral("/state.json");
    EngineFixture f(stateFile);
    f.config.boards[0].onConnect = OnConnect::Leave;
    if (!savable)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("could not be saved")));
    f.engine.start(f.config);
    Auth auth;
    auth.configure(HttpSettings{});
    HttpServer server;
    HttpApi api(f.engine, auth);
    api.install(server);
    const QUrl url(listen(server));
    QVERIFY(url.isValid());

    const Exchange exchange =
        send("PUT", url.resolved(QUrl(QStringLiteral("/api/v1/boards/bench/relays/5"))),
             "{\"on\":true}");
    QCOMPARE(exchange.status, status);
    // Either way the board has it, and so does the service's state.
    QCOMPARE(f.line.bytes, QByteArray("05+//"));
    QVERIFY(f.engine.board(QStringLiteral("bench"))->relays[4].on);
    const QJsonObject body = QJsonDocument::fromJson(exchange.body).object();
    if (savable) {
        QCOMPARE(body.value(QStringLiteral("on")).toBool(), true);
        // Answered only once it is on the disk.
        const StateStore::Loaded saved = StateStore(stateFile).load();
        QVERIFY2(saved.problem.isEmpty(), qPrintable(saved.problem));
        QVERIFY(saved.boards.value(QStringLiteral("bench"))[4].on);
    } else {
        QVERIFY2(body.value(QStringLiteral("error"))
                     .toString()
                     .startsWith(QStringLiteral("the state could not be saved, so the change was "
                                                "sent but would not survive a restart")),
                 exchange.body.constData());
    }
    QVERIFY(server.heldAnswers() == 0);
}

QTEST_GUILESS_MAIN(HttpServerTest)
#include "tst_httpserver.moc"
