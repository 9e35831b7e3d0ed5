#include "Auth.h"
#include "EngineFixture.h"
#include "EventStream.h"
#include "HttpApi.h"
#include "HttpServer.h"
#include "WebPage.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

using namespace quenvor::service;
using namespace quenvor::testing;

namespace {

/// One answer as it came off the wire.
struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

/// Splits what a connection received into answers. HEAD answers and 1xx carry no body.
QList<Answer> answersIn(QByteArray received, bool head)
{
    QList<Answer> answers;
    while (true) {
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0 || !received.startsWith("HTTP/1."))
            break;
        Answer answer;
        answer.head = received.left(end);
        answer.status = received.mid(9, 3).toInt();
        qsizetype length = 0;
        for (const QByteArray& line : answer.head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (head || answer.status < 200)
            length = 0;
        if (received.size() < end + 4 + length)
            break;
        answer.body = received.mid(end + 4, length);
        received.remove(0, end + 4 + length);
        answers << answer;
    }
    return answers;
}

QByteArray put(int relay, bool on)
{
    const QByteArray body = on ? R"({"on":true})" : R"({"on":false})";
    return "PUT /api/v1/boards/bench/relays/" + QByteArray::number(relay) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

/// One request on a fresh connection: all it received once the service closed it, or 20 s.
QByteArray exchangeOnce(const QUrl& url, const QByteArray& request)
{
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                     [&] { received += socket.readAll(); });
    socket.connectToHost(url.host(), quint16(url.port()));
    if (!socket.waitForConnected(10000))
        return {};
    socket.write(request);
    (void)QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                          20000);
    return received;
}

QByteArray manyHeaders(int count)
{
    QByteArray request = "GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 1; i < count; ++i)
        request += "X-Filler-" + QByteArray::number(i) + ": x\r\n";
    return request + "\r\n";
}

constexpr QByteArrayView Upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

/// The whole service in-process on a real engine with real saves and real sockets.
struct Service {
    explicit Service(std::chrono::seconds idle, const HttpSettings& settings = {})
        : fixture(dir.filePath(QStringLiteral("state.json")))
    {
        fixture.config.boards[0].onConnect = OnConnect::Leave;
        fixture.engine.start(fixture.config);
        auth.configure(settings);
        server.setIdleTimeout(idle);
        api.install(server);
        events.install(server);
        page.install(server);
        QString error;
        if (server.listen({ListenAddress{QHostAddress::LocalHost, 0}}, error))
            url = QUrl(server.urls().value(0));
    }

    QTemporaryDir dir;
    EngineFixture fixture;
    Auth auth;
    HttpServer server;
    HttpApi api{fixture.engine, auth};
    EventStream events{fixture.engine, auth};
    WebPage page;
    QUrl url;
};

} // namespace

/// HTTP/1.1 as clients expect it, byte for byte on a raw socket: when a connection closes,
/// which answers carry a body, what a malformed or ambiguous request gets.
class HttpWireTest : public QObject {
    Q_OBJECT
private slots:
    void answersOnTheWire_data();
    void answersOnTheWire();
    void smugglingIsRefused_data();
    void smugglingIsRefused();
    void clientsAsTheyAre_data();
    void clientsAsTheyAre();
    void headSizes_data();
    void headSizes();
    void expectContinueIsAnsweredBeforeTheBody_data();
    void expectContinueIsAnsweredBeforeTheBody();
    void silentConnectionClosesAfterTheIdleTime();
    void tricklingBodyClosesAfterTheIdleTime();
    void eventsSocketOutlivesTheIdleTime();
    void eventsSocketRefusesALongMessage();
    void eventsClientThatStopsReadingIsDropped();
};

void HttpWireTest::answersOnTheWire_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<bool>("head");
    QTest::addColumn<bool>("closed");

    const QByteArray boards = "GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QTest::newRow("HTTP/1.0: closed after the answer")
        << QByteArray("GET /api/v1/boards HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n") << QList<int>{200}
        << false << true;
    QTest::newRow("Connection: close")
        << QByteArray("GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        << QList<int>{200} << false << true;
    QTest::newRow("keep-alive: kept") << boards << QList<int>{200} << false << false;
    QTest::newRow("HEAD /: no body") << QByteArray("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                     << QList<int>{200} << true << false;
    QTest::newRow("HEAD on the API: no body")
        << QByteArray("HEAD /api/v1/boards/bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        << QList<int>{200} << true << false;

    QByteArray pipelined;
    QList<int> fortyOk;
    for (int i = 0; i < 40; ++i) {
        pipelined += put(i % 16 + 1, (i / 16) % 2 == 0);
        fortyOk << 200;
    }
    QTest::newRow("40 pipelined PUTs in one write: 40 answers in order")
        << pipelined << fortyOk << false << false;
    QByteArray manyGets;
    QList<int> fourHundredOk;
    for (int i = 0; i < 400; ++i) {
        manyGets += boards;
        fourHundredOk << 200;
    }
    QTest::newRow("400 pipelined GETs in one write") << manyGets << fourHundredOk << false << false;
    QTest::newRow("pipelined GETs behind a PUT")
        << put(3, true) + boards + boards << QList<int>{200, 200, 200} << false << false;

    QTest::newRow("two Content-Lengths that disagree")
        << QByteArray("PUT /api/v1/boards/bench/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\nContent-Length: 11\r\n"
                      "Content-Length: 12\r\n\r\n{\"on\":true} ")
        << QList<int>{400} << false << true;
    QTest::newRow("two Hosts")
        << QByteArray(
               "GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n")
        << QList<int>{400} << false << true;
    QTest::newRow("malformed request line")
        << QByteArray("GET /api/v1/boards HTTP/1.1 and more\r\nHost: 127.0.0.1\r\n\r\n")
        << QList<int>{400} << false << true;
    QTest::newRow("not HTTP at all")
        << QByteArray("\x16\x03\x01 hello\r\n\r\n") << QList<int>{400} << false << true;
    QTest::newRow("100 headers: served") << manyHeaders(100) << QList<int>{200} << false << false;
    QTest::newRow("101 headers") << manyHeaders(101) << QList<int>{431} << false << true;
    QTest::newRow("10,000 headers") << manyHeaders(10000) << QList<int>{431} << false << true;
    QTest::newRow("a header larger than the buffer")
        << QByteArray("GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                      QByteArray(64 * 1024, 'x') + "\r\n\r\n")
        << QList<int>{431} << false << true;
    QTest::newRow("body over the limit announced: refused before it is sent")
        << QByteArray("PUT /api/v1/boards/bench/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n")
        << QList<int>{413} << false << true;

    // A refused upgrade is the connection's last answer: a pipelined request behind it is not
    // read, and nothing switches protocols afterwards.
    QTest::newRow("upgrade from a foreign Origin: 403, never 101")
        << "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n" +
               Upgrade.toByteArray() + "\r\n" + boards
        << QList<int>{403} << false << true;
    QTest::newRow("upgrade to a foreign Host: 421, never 101")
        << "GET /api/v1/events HTTP/1.1\r\nHost: evil.example\r\n" + Upgrade.toByteArray() +
               "\r\n" + boards
        << QList<int>{421} << false << true;
    QTest::newRow("upgrade elsewhere: 404, never 101")
        << "GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Upgrade.toByteArray() + "\r\n"
        << QList<int>{404} << false << true;
    QTest::newRow("upgrade accepted: 101")
        << "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Upgrade.toByteArray() + "\r\n"
        << QList<int>{101} << false << false;
}

void HttpWireTest::answersOnTheWire()
{
    QFETCH(QByteArray, request);
    QFETCH(QList<int>, statuses);
    QFETCH(bool, head);
    QFETCH(bool, closed);

    Service service(std::chrono::seconds(60));
    QVERIFY(service.url.isValid());
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    socket.connectToHost(service.url.host(), quint16(service.url.port()));
    QVERIFY(socket.waitForConnected(10000));
    socket.write(request);

    QTRY_VERIFY_WITH_TIMEOUT(answersIn(received, head).size() >= statuses.size(), 20000);
    const QList<Answer> answers = answersIn(received, head);
    QList<int> got;
    for (const Answer& answer : answers)
        got << answer.status;
    QCOMPARE(got, statuses);
    QVERIFY2(!received.contains("HTTP/1.1 101") || statuses == QList<int>{101}, received.left(400));

    for (const Answer& answer : answers) {
        if (answer.status < 200)
            continue;
        QVERIFY2(answer.head.toLower().contains("content-length:"), answer.head);
        // HEAD says how long the body would be, and leaves it out.
        if (head)
            QVERIFY(!answer.head.toLower().contains("content-length: 0\r"));
        else
            QVERIFY2(!answer.body.isEmpty(), answer.head);
    }
    if (statuses.size() == 40) {
        // Each answer is its own request's: the relays come back in the order they were asked.
        for (int i = 0; i < 40; ++i) {
            const QJsonObject relay = QJsonDocument::fromJson(answers.at(i).body).object();
            QCOMPARE(relay.value(QStringLiteral("relay")).toInt(), i % 16 + 1);
            QCOMPARE(relay.value(QStringLiteral("on")).toBool(), (i / 16) % 2 == 0);
        }
    }

    if (closed) {
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 20000);
        // Nothing more came after the answers: the rest of the pipeline was never read.
        QCOMPARE(answersIn(received, head).size(), statuses.size());
        return;
    }
    if (statuses == QList<int>{101})
        return; // the stream is the events socket's now
    // Kept: the same connection serves another request.
    received.clear();
    socket.write("GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(answersIn(received, false).size() == 1, 20000);
    QCOMPARE(answersIn(received, false).constFirst().status, 200);
    QVERIFY(disconnected.isEmpty());
}

void HttpWireTest::smugglingIsRefused_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    // Read as a body by a proxy that takes the framing header, as a request by a server that
    // ignores it: relay 11 would switch on.
    const QByteArray hidden = "PUT /api/v1/boards/bench/relays/11/value HTTP/1.1\r\n"
                              "Host: 127.0.0.1\r\nContent-Length: 1\r\n\r\n1";
    const QByteArray length = QByteArray::number(hidden.size());
    const QByteArray start = "POST /api/v1/boards/bench/relays/1/pulse HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
    QTest::newRow("space before the colon")
        << start + "Content-Length : " + length + "\r\n\r\n" + hidden << 400;
    QTest::newRow("tab before the colon")
        << start + "Content-Length\t: " + length + "\r\n\r\n" + hidden << 400;
    QTest::newRow("folded length")
        << start + "Content-Length:\r\n " + length + "\r\n\r\n" + hidden << 400;
    QTest::newRow("folded after a length")
        << start + "Content-Length: 0\r\n " + length + "\r\n\r\n" + hidden << 400;
    QTest::newRow("folded coding")
        << start + "Transfer-Encoding:\r\n chunked\r\n\r\n" + hidden << 400;
    // Only as the first header: libmicrohttpd 0.9.75 ends the headers at a later one.
    QTest::newRow("empty header name")
        << QByteArray("POST /api/v1/boards/bench/relays/1/pulse HTTP/1.1\r\n: x\r\n"
                      "Host: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n") +
               hidden
        << 400;
    QTest::newRow("control character in a value")
        << start + "X-Note: a\x01z\r\nContent-Length: 0\r\n\r\n" + hidden << 400;
    QTest::newRow("bare CR in a value")
        << start + "X-Note: a\rContent-Length: " + length + "\r\n\r\n" + hidden << 400;
    QTest::newRow("Transfer-Encoding: identity")
        << start + "Transfer-Encoding: identity\r\n\r\n" + hidden << 501;
    QTest::newRow("Transfer-Encoding: gzip, chunked")
        << start + "Transfer-Encoding: gzip, chunked\r\n\r\n" + hidden << 501;
    QTest::newRow("two Transfer-Encodings")
        << start + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + hidden
        << 501;
    QTest::newRow("Content-Length and Transfer-Encoding")
        << start + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden << 400;
    QTest::newRow("HTTP/1.1 without Host")
        << QByteArray("POST /api/v1/boards/bench/relays/1/pulse HTTP/1.1\r\n"
                      "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n") +
               hidden
        << 400;
    QTest::newRow("space in the path")
        << QByteArray("GET /api/v1/boards /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") + hidden << 400;
}

void HttpWireTest::smugglingIsRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    Service service(std::chrono::seconds(60));
    QVERIFY(service.url.isValid());
    const QByteArray received = exchangeOnce(service.url, request);
    const QList<Answer> answers = answersIn(received, false);
    // One answer, ours, and the connection closed: nothing after it was read as a request.
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.constFirst().status, status);
    QVERIFY2(answers.constFirst().head.contains("Content-Type: application/json"), received);
    QVERIFY2(QJsonDocument::fromJson(answers.constFirst().body).object().contains("error"),
             received);
    QVERIFY(!service.fixture.engine.board(QStringLiteral("bench"))->relays[10].on);
    QVERIFY(!service.fixture.engine.board(QStringLiteral("bench"))->relays[0].on);
}

void HttpWireTest::clientsAsTheyAre_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("allow"); // the Allow header of a 405
    QTest::addColumn<QByteArray>("body");  // of a 200; empty: not compared
    QTest::addColumn<int>("switchedOn");   // the relay on afterwards, 0 for none

    const QByteArray none;
    // What busybox wget --post-data=1 sends: it cannot PUT.
    QTest::newRow("busybox wget POST value")
        << QByteArray("POST /api/v1/boards/bench/relays/2/value HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "User-Agent: Wget\r\nConnection: close\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 1\r\n\r\n1")
        << 200 << none << QByteArray("1") << 2;
    QTest::newRow("POST value from another site")
        << QByteArray("POST /api/v1/boards/bench/relays/2/value HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Origin: http://evil.example\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 1\r\n\r\n1")
        << 403 << none << none << 0;
    QTest::newRow("HTTP/1.0 without Host, GET")
        << QByteArray("GET /api/v1/boards HTTP/1.0\r\n\r\n") << 200 << none << none << 0;
    QTest::newRow("HTTP/1.0 without Host, PUT value")
        << QByteArray("PUT /api/v1/boards/bench/relays/4/value HTTP/1.0\r\n"
                      "Content-Length: 1\r\n\r\n1")
        << 200 << none << QByteArray("1") << 4;
    QTest::newRow("HTTP/1.0 with a foreign Host")
        << QByteArray("GET /api/v1/boards HTTP/1.0\r\nHost: evil.example\r\n\r\n") << 421 << none
        << none << 0;
    QTest::newRow("HTTP/1.1 without Host: our 400")
        << QByteArray("GET /api/v1/boards HTTP/1.1\r\n\r\n") << 400 << none << none << 0;
    QTest::newRow("Allow of value")
        << QByteArray("DELETE /api/v1/boards/bench/relays/1/value HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "\r\n")
        << 405 << QByteArray("GET, HEAD, PUT, POST") << none << 0;
    QTest::newRow("Allow of boards")
        << QByteArray("POST /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 405
        << QByteArray("GET, HEAD") << none << 0;
    QTest::newRow("Allow of pulse")
        << QByteArray("GET /api/v1/boards/bench/relays/1/pulse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        << 405 << QByteArray("POST") << none << 0;
    QTest::newRow("Allow of openapi.json")
        << QByteArray("PUT /api/v1/openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Length: 0\r\n\r\n")
        << 405 << QByteArray("GET, HEAD") << none << 0;
    QTest::newRow("Allow of the page")
        << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n") << 405
        << QByteArray("GET, HEAD") << none << 0;
}

void HttpWireTest::clientsAsTheyAre()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, allow);
    QFETCH(QByteArray, body);
    QFETCH(int, switchedOn);

    Service service(std::chrono::seconds(60));
    QVERIFY(service.url.isValid());
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.connectToHost(service.url.host(), quint16(service.url.port()));
    QVERIFY(socket.waitForConnected(10000));
    socket.write(request);
    QTRY_VERIFY_WITH_TIMEOUT(!answersIn(received, false).isEmpty(), 20000);
    const Answer answer = answersIn(received, false).constFirst();
    QVERIFY2(answer.status == status, received.constData());

    QByteArray allowed;
    for (const QByteArray& line : answer.head.split('\n')) {
        if (line.toLower().startsWith("allow:"))
            allowed = line.mid(6).trimmed();
    }
    QCOMPARE(allowed, allow);
    if (status >= 400) {
        // Ours, whatever refused it: JSON with a message, never the library's page.
        QVERIFY2(answer.head.contains("Content-Type: application/json"), answer.head);
        QVERIFY2(QJsonDocument::fromJson(answer.body).object().contains("error"), answer.body);
    }
    if (!body.isEmpty())
        QCOMPARE(answer.body, body);
    const std::optional<BoardView> board = service.fixture.engine.board(QStringLiteral("bench"));
    for (const RelayView& relay : board->relays)
        QCOMPARE(relay.known && relay.on, relay.relay == switchedOn);
}

void HttpWireTest::headSizes_data()
{
    QTest::addColumn<int>("size"); // request line and headers, in bytes
    QTest::addColumn<int>("status");
    for (const int size : {7000, 7600, 7800, 8000, 8192, 12000, 16000, 16384})
        QTest::addRow("%d bytes", size) << size << 200;
    for (const int size : {16385, 17000, 24000})
        QTest::addRow("%d bytes", size) << size << 431;
}

void HttpWireTest::headSizes()
{
    QFETCH(int, size);
    QFETCH(int, status);
    Service service(std::chrono::seconds(60));
    QVERIFY(service.url.isValid());
    // A browser's cookies for 127.0.0.1 are the usual way to get here.
    const QByteArray start = "GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Connection: close\r\nCookie: c=";
    const QByteArray request = start + QByteArray(size - start.size() - 4, 'x') + "\r\n\r\n";
    QCOMPARE(request.size(), size);
    const QList<Answer> answers = answersIn(exchangeOnce(service.url, request), false);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.constFirst().status, status);
    QVERIFY2(answers.constFirst().head.contains("Content-Type: application/json"),
             answers.constFirst().head);
}

void HttpWireTest::expectContinueIsAnsweredBeforeTheBody_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<int>>("statuses");
    const QByteArray local = "Host: 127.0.0.1\r\n";
    const QByteArray control = "Authorization: Bearer control-0123456789abcdef\r\n";
    QTest::newRow("accepted: 100, then 200 once the body came")
        << local + control << 11 << QList<int>{100, 200};
    QTest::newRow("foreign Origin: 403 at once and closed, the body never sent")
        << local + control + "Origin: http://evil.example\r\n"
        << 11 << QList<int>{403};
    QTest::newRow("foreign Host: 421 at once")
        << "Host: evil.example\r\n" + control << 11 << QList<int>{421};
    QTest::newRow("no token: 401 at once") << local << 11 << QList<int>{401};
    QTest::newRow("wrong token: 401 at once")
        << local + "Authorization: Bearer wrong-0123456789abcdef\r\n"
        << 11 << QList<int>{401};
    QTest::newRow("a token that may only read: 403 at once")
        << local + "Authorization: Bearer read-0123456789abcdef\r\n"
        << 11 << QList<int>{403};
    QTest::newRow("a body too large: 413 at once") << local + control << 20000 << QList<int>{413};
}

void HttpWireTest::expectContinueIsAnsweredBeforeTheBody()
{
    QFETCH(QByteArray, headers);
    QFETCH(int, length);
    QFETCH(QList<int>, statuses);
    HttpSettings settings;
    settings.tokens = {
        Token{QStringLiteral("control"), Scope::Control,
              QByteArrayLiteral("control-0123456789abcdef")},
        Token{QStringLiteral("read"), Scope::Read, QByteArrayLiteral("read-0123456789abcdef")}};
    Service service(std::chrono::seconds(60), settings);
    QVERIFY(service.url.isValid());
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.connectToHost(service.url.host(), quint16(service.url.port()));
    QVERIFY(socket.waitForConnected(10000));
    socket.write("PUT /api/v1/boards/bench/relays/2 HTTP/1.1\r\n" + headers +
                 "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(length) +
                 "\r\nExpect: 100-continue\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(answersIn(received, false).size() == 1, 20000);
    QCOMPARE(answersIn(received, false).constFirst().status, statuses.constFirst());
    if (statuses.size() == 1) {
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 20000);
        QVERIFY(!service.fixture.engine.board(QStringLiteral("bench"))->relays[1].on);
        return;
    }
    socket.write(R"({"on":true})");
    QTRY_VERIFY_WITH_TIMEOUT(answersIn(received, false).size() == 2, 20000);
    QCOMPARE(answersIn(received, false).at(1).status, statuses.at(1));
    QVERIFY(service.fixture.engine.board(QStringLiteral("bench"))->relays[1].on);
}

void HttpWireTest::silentConnectionClosesAfterTheIdleTime()
{
    Service service(std::chrono::seconds(1));
    QVERIFY(service.url.isValid());
    for (const QByteArray& sent :
         {QByteArray(), QByteArray("GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
          QByteArray("GET /api/v1/boards HTTP/1.1\r\nHo")}) {
        QTcpSocket socket;
        QByteArray received;
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
        socket.connectToHost(service.url.host(), quint16(service.url.port()));
        QVERIFY(socket.waitForConnected(10000));
        socket.write(sent);
        // Never a byte, idle after an answer, or headers that never end: closed all the same.
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 15000);
        QCOMPARE(answersIn(received, false).size(), sent.endsWith("\r\n\r\n") ? 1 : 0);
    }
}

void HttpWireTest::tricklingBodyClosesAfterTheIdleTime()
{
    Service service(std::chrono::seconds(1));
    QVERIFY(service.url.isValid());
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.connectToHost(service.url.host(), quint16(service.url.port()));
    QVERIFY(socket.waitForConnected(10000));
    const QByteArray body = R"({"on":true})";
    socket.write("PUT /api/v1/boards/bench/relays/6 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n");
    // A byte every 300 ms is never idle for a second, but the whole body would take 3.3 s.
    qsizetype sent = 0;
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, &socket, [&] {
        if (sent < body.size() && socket.state() == QAbstractSocket::ConnectedState)
            socket.write(body.mid(sent++, 1));
    });
    trickle.start(300);
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 15000);
    QVERIFY2(received.isEmpty(), received.constData());
    QVERIFY(sent < body.size());
    QVERIFY(!service.fixture.engine.board(QStringLiteral("bench"))->relays[5].on);
}

void HttpWireTest::eventsSocketOutlivesTheIdleTime()
{
    Service service(std::chrono::seconds(1));
    QVERIFY(service.url.isValid());
    QWebSocket socket;
    QSignalSpy messages(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy closed(&socket, &QWebSocket::disconnected);
    QString events = service.url.toString(QUrl::RemovePath) + QStringLiteral("/api/v1/events");
    socket.open(QUrl(events.replace(QStringLiteral("http://"), QStringLiteral("ws://"))));
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, 10000);
    // Listening is all an events client does: three idle times of silence keep it open.
    QVERIFY(!closed.wait(3000));
    (void)service.fixture.engine.setRelay(QStringLiteral("bench"), 7, true, Source::Http);
    // The relay's message, and the history entry that says who changed it.
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 3, 10000);
    QStringList types;
    for (int i = 1; i < 3; ++i) {
        const QJsonObject message =
            QJsonDocument::fromJson(messages.at(i).at(0).toString().toUtf8()).object();
        types << message.value(QStringLiteral("type")).toString();
        if (types.constLast() == QLatin1String("relay"))
            QCOMPARE(message[QStringLiteral("relay")][QStringLiteral("relay")].toInt(), 7);
        else
            QCOMPARE(message.value(QStringLiteral("relay")).toInt(), 7);
    }
    types.sort();
    QCOMPARE(types, (QStringList{QStringLiteral("history"), QStringLiteral("relay")}));
}

void HttpWireTest::eventsSocketRefusesALongMessage()
{
    Service service(std::chrono::seconds(30));
    QVERIFY(service.url.isValid());
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.connectToHost(service.url.host(), quint16(service.url.port()));
    QVERIFY(socket.waitForConnected(10000));
    socket.write("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Upgrade.toByteArray() +
                 "\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(received.contains("\"type\":\"state\""), 10000);
    QCOMPARE(service.events.clientCount(), 1);
    received.clear();
    // One masked text frame of 5,000 bytes, more than a client may send.
    const QByteArray mask("\x37\xfa\x21\x3d", 4);
    QByteArray frame("\x81\xfe\x13\x88", 4);
    frame += mask;
    for (int i = 0; i < 5000; ++i)
        frame += char('x' ^ mask[i % 4]);
    socket.write(frame);
    // A close frame with 1009, "message too big", and the connection ends.
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 20000);
    received += socket.readAll();
    QCOMPARE(received, QByteArray("\x88\x02\x03\xf1", 4));
    QTRY_COMPARE_WITH_TIMEOUT(service.events.clientCount(), 0, 10000);
}

void HttpWireTest::eventsClientThatStopsReadingIsDropped()
{
    Service service(std::chrono::seconds(30));
    QVERIFY(service.url.isValid());
    QTcpSocket reader;
    QByteArray received;
    connect(&reader, &QTcpSocket::readyRead, &reader, [&] { received += reader.readAll(); });
    reader.connectToHost(service.url.host(), quint16(service.url.port()));
    QVERIFY(reader.waitForConnected(10000));
    reader.write("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Upgrade.toByteArray() +
                 "\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(received.contains("\"type\":\"state\""), 10000);
    // From here on nothing is read: the changes pile up in the kernel, then in the service.
    reader.disconnect();
    reader.setReadBufferSize(1);
    bool on = false;
    for (int change = 0; change < 200000 && service.events.clientCount() == 1; ++change) {
        (void)service.fixture.engine.setRelay(QStringLiteral("bench"), 1 + change % 16, on = !on,
                                              Source::Http);
        if (change % 64 == 0)
            QCoreApplication::processEvents();
    }
    // Dropped once more than its backlog waited, and the service goes on.
    QTRY_COMPARE_WITH_TIMEOUT(service.events.clientCount(), 0, 10000);
    QTcpSocket other;
    other.connectToHost(service.url.host(), quint16(service.url.port()));
    QVERIFY(other.waitForConnected(10000));
    other.write("GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(other.bytesAvailable() > 0 && other.peek(12) == "HTTP/1.1 200", 10000);
}

QTEST_GUILESS_MAIN(HttpWireTest)
#include "tst_httpwire.moc"
