#include "Auth.h"
#include "EngineFixture.h"
#include "EventStream.h"
#include "HttpApi.h"
#include "HttpServer.h"
#include "ServiceProcess.h"
#include "TestTools.h"
#include "WebSocket.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace quenvor::service;
using namespace quenvor::testing;

namespace {

constexpr QByteArrayView Upgrade = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const QByteArray ReadSecret = "reader-0123456789abcdef";
const QByteArray ControlSecret = "panel-0123456789abcdef";

/// A client's frame: masked, as a client must send it, with the shortest length form.
QByteArray frame(quint8 first, const QByteArray& payload)
{
    QByteArray bytes(1, char(first));
    const qsizetype length = payload.size();
    if (length < 126) {
        bytes += char(0x80 | length);
    } else {
        bytes += char(0x80 | 126);
        bytes += char(length >> 8);
        bytes += char(length & 0xff);
    }
    const QByteArray mask("\x37\xfa\x21\x3d", 4);
    bytes += mask;
    for (qsizetype i = 0; i < length; ++i)
        bytes += char(payload[i] ^ mask[i % 4]);
    return bytes;
}

/// The server's frames (never masked) in what a connection received after the handshake.
struct Frame {
    quint8 opcode = 0;
    QByteArray payload;
};
QList<Frame> framesIn(const QByteArray& bytes)
{
    QList<Frame> frames;
    qsizetype at = 0;
    while (at + 2 <= bytes.size()) {
        quint64 length = quint8(bytes[at + 1]) & 0x7f;
        qsizetype header = 2;
        if (length >= 126) {
            const int extra = length == 126 ? 2 : 8;
            if (at + 2 + extra > bytes.size())
                break;
            length = 0;
            for (int i = 0; i < extra; ++i)
                length = (length << 8) | quint8(bytes[at + 2 + i]);
            header += extra;
        }
        if (at + header + qsizetype(length) > bytes.size())
            break;
        frames.append({quint8(bytes[at] & 0x0f), bytes.mid(at + header, qsizetype(length))});
        at += header + qsizetype(length);
    }
    return frames;
}

/// A close frame's code: -1 for a close without one, 0 for no close.
int closeCode(const QList<Frame>& frames)
{
    for (const Frame& frame : frames) {
        if (frame.opcode == 0x8)
            return frame.payload.size() >= 2
                       ? (quint8(frame.payload[0]) << 8) | quint8(frame.payload[1])
                       : -1;
    }
    return 0;
}

/// A non-blocking client socket on our own terms: it reads only when told to.
struct RawClient {
    int socket = -1;
    QByteArray received; ///< after the handshake's answer
    QByteArray head;
    bool ended = false;

    RawClient() = default;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient()
    {
        if (socket >= 0)
            ::close(socket);
    }
    /// `receiveBuffer` > 0 shrinks what the system holds for us unread.
    bool connectTo(quint16 port, quint32 from = INADDR_LOOPBACK, int receiveBuffer = 0)
    {
        socket = ConnectFromLoopback(from, port, receiveBuffer);
        return socket >= 0;
    }
    /// Writes what the system takes now; the count written.
    qsizetype writeSome(const QByteArray& bytes)
    {
        const ssize_t sent =
            ::send(socket, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent < 0 ? 0 : qsizetype(sent);
    }
    /// Writes all of it, letting the server's loop run meanwhile.
    bool writeAll(QByteArray bytes, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!bytes.isEmpty() && timer.elapsed() < timeoutMs) {
            bytes.remove(0, writeSome(bytes));
            QCoreApplication::processEvents();
        }
        return bytes.isEmpty();
    }
    /// Reads what is there; false once the server has ended the connection.
    bool readSome()
    {
        char buffer[65536];
        while (true) {
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, got);
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                ended = true;
            break;
        }
        if (head.isEmpty()) {
            const qsizetype end = received.indexOf("\r\n\r\n");
            if (end >= 0) {
                head = received.left(end);
                received.remove(0, end + 4);
            }
        }
        return !ended;
    }
    /// Reads until `done` holds, the connection ends or time runs out.
    bool readUntil(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            readSome();
            if (done())
                return true;
            if (ended)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return false;
    }
    /// Upgrades to the events socket and waits for the answer's head.
    bool upgrade(const QByteArray& extraHeaders = {})
    {
        return writeAll(Upgrade.toByteArray() + extraHeaders + "\r\n") &&
               readUntil([this] { return !head.isEmpty(); }) && head.startsWith("HTTP/1.1 101");
    }
    /// The server's end of this connection, found among our own descriptors (the server runs
    /// in this process): to see when the system can take no more for us.
    [[nodiscard]] int serverEnd() const
    {
        sockaddr_in ours{};
        socklen_t size = sizeof ours;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &size);
        for (int fd = 3; fd < 4096; ++fd) {
            sockaddr_in peer{};
            size = sizeof peer;
            if (fd != socket && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
                peer.sin_port == ours.sin_port && peer.sin_addr.s_addr == ours.sin_addr.s_addr)
                return fd;
        }
        return -1;
    }
};

bool writable(int socket)
{
    pollfd watch{socket, POLLOUT, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLOUT) != 0;
}

/// The events side of the service in-process, on a real engine and real sockets.
struct Service {
    explicit Service(const QList<Token>& tokens = {})
        : fixture(dir.filePath(QStringLiteral("state.json")))
    {
        fixture.config.boards[0].onConnect = OnConnect::Leave;
        fixture.engine.start(fixture.config);
        HttpSettings settings;
        settings.tokens = tokens;
        auth.configure(settings);
        api.install(server);
        events.install(server);
        QString error;
        if (server.listen({ListenAddress{QHostAddress::LocalHost, 0}}, error))
            url = QUrl(server.urls().value(0));
    }
    [[nodiscard]] quint16 port() const { return quint16(url.port()); }
    void change(int n)
    {
        (void)fixture.engine.setRelay(QStringLiteral("bench"), 1 + n % 16, n % 32 < 16,
                                      Source::Http);
    }

    QTemporaryDir dir;
    EngineFixture fixture;
    Auth auth;
    HttpServer server;
    HttpApi api{fixture.engine, auth};
    EventStream events{fixture.engine, auth};
    QUrl url;
};

/// quenvor-board on a pty, reporting each command as a line, with the time it came.
struct SoftwareBoard {
    SoftwareBoard()
    {
        clock.start();
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            out += process.readAllStandardOutput();
            for (qsizetype end; (end = out.indexOf('\n')) >= 0; out.remove(0, end + 1))
                lines.append({clock.elapsed(), out.left(end)});
        });
        process.start(QStringLiteral(QUENVOR_BOARD_PATH), {QStringLiteral("--script")});
    }
    ~SoftwareBoard()
    {
        process.kill();
        process.waitForFinished();
    }
    /// When `line` came, or -1.
    [[nodiscard]] qint64 at(const QByteArray& line) const
    {
        for (const auto& [when, text] : lines) {
            if (text == line)
                return when;
        }
        return -1;
    }
    QElapsedTimer clock;
    QProcess process;
    QByteArray out;
    QList<QPair<qint64, QByteArray>> lines;
};

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

/// The events socket against clients that break its rules: floods, stalls, malformed frames,
/// upgrades that never send a token.
class WebSocketTest : public QObject {
    Q_OBJECT
private slots:
    void malformedControlFramesAreRefusedWith1002_data();
    void malformedControlFramesAreRefusedWith1002();
    void closeExchangeEndsTheConnectionAtOnce_data();
    void closeExchangeEndsTheConnectionAtOnce();
    void stalledThenBrokenClientCrashesNothing();
    void clientThatPingsFasterThanItReadsIsClosedWith1008();
    void upgradesWithoutATokenKeepNoTokenOut();
    void floodFromOneClientCostsTheOthersNothing_data();
    void floodFromOneClientCostsTheOthersNothing();
    void pagesHearTheSameBytesAndGiveTheirPlacesBack();
};

void WebSocketTest::malformedControlFramesAreRefusedWith1002_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray mask("\0\0\0\0", 4);
    QTest::newRow("ping of 126 bytes")
        << QByteArray("\x89\xfe\x00\x7e", 4) + mask + QByteArray(126, 'p');
    QTest::newRow("fragmented ping") << QByteArray("\x09\x80", 2) + mask;
    QTest::newRow("close with a one-byte body") << QByteArray("\x88\x81", 2) + mask + "x";
    QTest::newRow("fragmented close") << QByteArray("\x08\x82\0\0\0\0\x03\xe8", 8);
    QTest::newRow("close of 126 bytes")
        << QByteArray("\x88\xfe\x00\x7e", 4) + mask + QByteArray("\x03\xe8") + QByteArray(124, 'c');
    QTest::newRow("length in a longer form than it needs")
        << QByteArray("\x81\xfe\x00\x02", 4) + mask + "hi";
}

void WebSocketTest::malformedControlFramesAreRefusedWith1002()
{
    QFETCH(QByteArray, bytes);
    Service service;
    QVERIFY(service.url.isValid());
    RawClient client;
    QVERIFY(client.connectTo(service.port()));
    QVERIFY(client.upgrade());
    QVERIFY(client.readUntil([&] { return client.received.contains("\"type\":\"state\""); }));
    client.received.clear();
    QVERIFY(client.writeAll(bytes));
    QVERIFY2(client.readUntil([&] { return closeCode(framesIn(client.received)) != 0; }),
             client.received.toHex().constData());
    QCOMPARE(closeCode(framesIn(client.received)), WebSocket::ProtocolError);
    ::shutdown(client.socket, SHUT_WR);
    QTRY_COMPARE_WITH_TIMEOUT(service.events.clientCount(), 0, 10000);
}

void WebSocketTest::closeExchangeEndsTheConnectionAtOnce_data()
{
    QTest::addColumn<bool>("serverFirst");
    QTest::newRow("the client closes") << false;
    QTest::newRow("the server closes (no token in time), the client answers") << true;
}

void WebSocketTest::closeExchangeEndsTheConnectionAtOnce()
{
    QFETCH(bool, serverFirst);
    Service service(serverFirst
                        ? QList<Token>{Token{QStringLiteral("reader"), Scope::Read, ReadSecret}}
                        : QList<Token>{});
    QVERIFY(service.url.isValid());
    RawClient client;
    QVERIFY(client.connectTo(service.port()));
    QVERIFY(client.upgrade());
    if (serverFirst) {
        QVERIFY(client.readUntil([&] { return closeCode(framesIn(client.received)) != 0; }));
        QCOMPARE(closeCode(framesIn(client.received)), EventStream::CloseUnauthorized);
    } else {
        QVERIFY(client.readUntil([&] { return client.received.contains("\"type\":\"state\""); }));
    }
    client.received.clear();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(client.writeAll(frame(0x88, QByteArray("\x03\xe8") + "bye")));
    // The server ends the connection without waiting for us to.
    client.readUntil([] { return false; }, 4000);
    QVERIFY(client.ended);
    QVERIFY2(timer.elapsed() < 1000, QByteArray::number(timer.elapsed()).constData());
    if (!serverFirst)
        QCOMPARE(closeCode(framesIn(client.received)), 1000);
    QTRY_COMPARE_WITH_TIMEOUT(service.events.clientCount(), 0, 10000);
}

void WebSocketTest::stalledThenBrokenClientCrashesNothing()
{
    Service service;
    QVERIFY(service.url.isValid());
    const QUrl events(QStringLiteral("ws://127.0.0.1:%1/api/v1/events").arg(service.port()));
    // Listeners on either side of the broken one in the server's list.
    std::array<QWebSocket, 4> listeners;
    std::vector<std::unique_ptr<QSignalSpy>> heard;
    RawClient stalled;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        heard.push_back(
            std::make_unique<QSignalSpy>(&listeners[i], &QWebSocket::textMessageReceived));
        listeners[i].open(events);
        QTRY_COMPARE_WITH_TIMEOUT(heard[i]->count(), 1, 10000);
        if (i == 1) {
            QVERIFY(stalled.connectTo(service.port(), INADDR_LOOPBACK, 4096));
            QVERIFY(stalled.upgrade());
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(service.events.clientCount(), 5, 10000);
    const int serverEnd = stalled.serverEnd();
    QVERIFY(serverEnd >= 0);
    // Changes until the system takes no more for the client that stopped reading (what waits
    // in its send queue stops growing), and a few more that wait in the service.
    int change = 0;
    int queued = -1;
    for (int same = 0; same < 3 && change < 200000;) {
        service.change(change++);
        QCoreApplication::processEvents();
        int now = 0;
        ::ioctl(serverEnd, SIOCOUTQ, &now);
        same = now > 0 && now == queued ? same + 1 : 0;
        queued = now;
    }
    QVERIFY(!writable(serverEnd));
    for (int i = 0; i < 8; ++i)
        service.change(change++);
    // Then it breaks the rules: an unmasked frame, which the server must answer with a close
    // it cannot send.
    QVERIFY(stalled.writeAll(QByteArray("\x81\x02hi", 4)));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const int before = int(heard[3]->count());
    for (int i = 0; i < 8; ++i)
        service.change(change++);
    // The others still hear of every change.
    for (const auto& spy : heard)
        QTRY_VERIFY_WITH_TIMEOUT(spy->count() >= before + 8, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(service.events.clientCount(), 4, 15000);
}

void WebSocketTest::clientThatPingsFasterThanItReadsIsClosedWith1008()
{
    Service service;
    QVERIFY(service.url.isValid());
    RawClient client;
    QVERIFY(client.connectTo(service.port(), INADDR_LOOPBACK, 4096));
    QVERIFY(client.upgrade());
    const int serverEnd = client.serverEnd();
    QVERIFY(serverEnd >= 0);
    QByteArray pings;
    for (int i = 0; i < 512; ++i)
        pings += frame(0x89, "ping");
    // Pings until the answers no longer fit in the system's buffers (what waits in the
    // server's send queue stops growing), then for a while more: the answers pile up in the
    // service.
    QByteArray pending;
    const auto ping = [&] {
        if (pending.isEmpty())
            pending = pings;
        pending.remove(0, client.writeSome(pending));
        QCoreApplication::processEvents();
    };
    QElapsedTimer timer;
    timer.start();
    int queued = -1;
    int same = 0;
    while (same < 20 && timer.elapsed() < 60000) {
        ping();
        int now = 0;
        ::ioctl(serverEnd, SIOCOUTQ, &now);
        same = now > 0 && now == queued ? same + 1 : 0;
        queued = now;
    }
    QCOMPARE(same, 20);
    for (int i = 0; i < 50; ++i)
        ping();
    // Reading at last, it finds the answers that fitted and then the server's close. The
    // answers and the state are ASCII: the first 0x88 byte starts the close frame.
    qsizetype looked = 0;
    QVERIFY2(client.readUntil([&] {
        const qsizetype at = client.received.indexOf('\x88', looked);
        looked = at >= 0 ? at : client.received.size();
        return at >= 0 && client.received.size() >= at + 4;
    }),
             QByteArray::number(client.received.size()).constData());
    QCOMPARE(closeCode(framesIn(client.received)), WebSocket::PolicyViolation);
    QTRY_COMPARE_WITH_TIMEOUT(service.events.clientCount(), 0, 15000);
}

void WebSocketTest::upgradesWithoutATokenKeepNoTokenOut()
{
    Service service({Token{QStringLiteral("reader"), Scope::Read, ReadSecret}});
    QVERIFY(service.url.isValid());
    // From five loopback addresses, so that the cap per address is not what holds them back.
    constexpr int Anonymous = 300;
    std::vector<std::unique_ptr<RawClient>> anonymous;
    for (int i = 0; i < Anonymous; ++i) {
        anonymous.push_back(std::make_unique<RawClient>());
        QVERIFY(anonymous.back()->connectTo(service.port(), INADDR_LOOPBACK + 1 + quint32(i % 5)));
        QVERIFY(anonymous.back()->writeAll(Upgrade.toByteArray() + "\r\n"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(anonymous.begin(), anonymous.end(),
                                         [](const auto& client) {
                                             client->readSome();
                                             return !client->head.isEmpty();
                                         }),
                             20000);
    const int upgraded = int(std::count_if(anonymous.begin(), anonymous.end(), [](const auto& c) {
        return c->head.startsWith("HTTP/1.1 101");
    }));

    // While they hold their places, every client with a token is let in.
    std::array<QWebSocket, 10> readers;
    std::vector<std::unique_ptr<QSignalSpy>> heard;
    for (QWebSocket& reader : readers) {
        heard.push_back(std::make_unique<QSignalSpy>(&reader, &QWebSocket::textMessageReceived));
        QNetworkRequest request(
            QUrl(QStringLiteral("ws://127.0.0.1:%1/api/v1/events").arg(service.port())));
        request.setRawHeader("Authorization", "Bearer " + ReadSecret);
        reader.open(request);
    }
    for (const auto& spy : heard)
        QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 1, 10000);
    // The others had a quota of their own, and the rest were refused.
    QCOMPARE(upgraded, EventStream::MaxWaiting);
}

void WebSocketTest::floodFromOneClientCostsTheOthersNothing_data()
{
    QTest::addColumn<QByteArray>("http");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("flood");
    QByteArray pings;
    QByteArray texts;
    for (int i = 0; i < 4096; ++i) {
        pings += frame(0x89, {});
        texts += frame(0x81, "12345678");
    }
    QTest::newRow("masked pings, never reading") << QByteArray() << QByteArray() << pings;
    QTest::newRow("8-byte texts with a read token")
        << "token.reader = read:" + ReadSecret + "\ntoken.panel = control:" + ControlSecret + "\n"
        << "Authorization: Bearer " + ReadSecret + "\r\n"
        << texts;
}

void WebSocketTest::floodFromOneClientCostsTheOthersNothing()
{
    QFETCH(QByteArray, http);
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, flood);

    SoftwareBoard board;
    QTRY_VERIFY_WITH_TIMEOUT(!board.lines.isEmpty(), 10000);
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[http]\nlisten = 127.0.0.1:0\n" + http + "[state]\nfile = state.json\n" +
               "[board.bench]\nport = /dev/" + board.lines.takeFirst().second +
               "\non-connect = off\n");
    file.close();
    // Memory given back counts as given back under AddressSanitizer too.
    ServiceProcess service(config, {}, [](QProcess& process) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":quarantine_size_mb=4"));
        process.setProcessEnvironment(environment);
    });
    QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
    QTRY_VERIFY_WITH_TIMEOUT(!board.lines.isEmpty(), 10000); // the policy's "all off"
    const QUrl url(service.url);
    const qint64 rssBefore = residentKiB(service.process.processId());

    // The flood comes from a thread of its own, as fast as the service takes it, and opens
    // again whenever the service cuts it. It never reads a byte.
    std::atomic<qint64> flooded{0};
    std::atomic<bool> stop{false};
    const QByteArray opening = Upgrade.toByteArray() + authorization + "\r\n";
    const auto port = quint16(url.port());
    std::thread flooder([&] {
        while (!stop) {
            RawClient client;
            if (!client.connectTo(port))
                return;
            QByteArray pending = opening;
            while (!stop) {
                pollfd watch{client.socket, POLLOUT, 0};
                if (::poll(&watch, 1, 100) <= 0)
                    continue;
                const ssize_t sent = ::send(client.socket, pending.constData(),
                                            size_t(pending.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    break; // cut: open again
                if (sent > 0) {
                    flooded += sent;
                    pending.remove(0, sent);
                }
                if (pending.isEmpty())
                    pending = flood;
            }
        }
    });
    const auto finish = qScopeGuard([&] {
        stop = true;
        flooder.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(flooded > 4 * 1024 * 1024, 20000);
    const qint64 floodedBefore = flooded;

    QNetworkAccessManager manager;
    const QList<QPair<QByteArray, QByteArray>> control{{"Authorization", "Bearer " + ControlSecret},
                                                       {"Content-Type", "application/json"}};
    QElapsedTimer clock;
    clock.start();
    const qint64 boardStart = board.clock.elapsed();
    const Exchange pulse = send(
        manager, "POST", url.resolved(QUrl(QStringLiteral("/api/v1/boards/bench/relays/3/pulse"))),
        R"({"ms":2000})", control);
    QCOMPARE(pulse.status, 200);
    // Reads meanwhile, each timed.
    QList<qint64> latencies;
    while (clock.elapsed() < 1500) {
        QElapsedTimer one;
        one.start();
        const Exchange read =
            send(manager, "GET",
                 url.resolved(QUrl(QStringLiteral("/api/v1/boards/bench/relays/3"))), {}, control);
        QCOMPARE(read.status, 200);
        latencies << one.elapsed();
        QTest::qWait(100);
    }
    QTRY_VERIFY_WITH_TIMEOUT(board.at("relay 3 off") >= 0, 10000);
    const qint64 lasted = board.at("relay 3 off") - std::max(board.at("relay 3 on"), boardStart);
    const qint64 floodedDuringPulse = flooded - floodedBefore;
    const qint64 rssAfter = residentKiB(service.process.processId());
    std::sort(latencies.begin(), latencies.end());
    qInfo("pulse of 2000 ms lasted %lld ms; GET median %lld ms, max %lld ms; %lld MiB flooded; "
          "RSS %lld -> %lld KiB",
          lasted, latencies.at(latencies.size() / 2), latencies.constLast(),
          floodedDuringPulse / (1024 * 1024), rssBefore, rssAfter);
    QVERIFY2(lasted >= 1900 && lasted < 3000, QByteArray::number(lasted).constData());
    QVERIFY2(latencies.at(latencies.size() / 2) < 100,
             QByteArray::number(latencies.at(latencies.size() / 2)).constData());
    QVERIFY(latencies.constLast() < 1000);
    // A few MiB at most, whatever came (generous for a sanitizer's allocator: unbounded
    // queues grew by gigabytes).
    QVERIFY2(rssAfter - rssBefore < 64 * 1024,
             QByteArray::number(rssAfter - rssBefore).constData());
    QVERIFY(floodedDuringPulse > 256 * 1024);
}

// The server hands each page its connection whole: every page still hears every change, byte
// for byte as the others, counts among the open connections until it closes, and then sees its
// end, while the others go on hearing.
void WebSocketTest::pagesHearTheSameBytesAndGiveTheirPlacesBack()
{
    Service service;
    QVERIFY(service.url.isValid());
    const unsigned before = service.server.openConnections();
    constexpr int Pages = 12;
    std::vector<std::unique_ptr<RawClient>> pages;
    for (int i = 0; i < Pages; ++i) {
        pages.push_back(std::make_unique<RawClient>());
        QVERIFY(pages.back()->connectTo(service.port()));
        QVERIFY(pages.back()->upgrade());
    }
    QTRY_COMPARE_WITH_TIMEOUT(service.events.clientCount(), Pages, 10000);
    QCOMPARE(service.server.openConnections(), before + Pages);

    StateEngine& engine = service.fixture.engine;
    QSignalSpy relays(&engine, &StateEngine::relayChanged);
    QSignalSpy links(&engine, &StateEngine::linkChanged);
    QSignalSpy boards(&engine, &StateEngine::boardsChanged);
    QSignalSpy noted(&engine, &StateEngine::boardNoted);
    QSignalSpy history(&engine, &StateEngine::historyAdded);
    const auto told = [&] {
        return 1 + relays.count() + links.count() + boards.count() + noted.count() +
               history.count();
    };
    for (int n = 0; n < 40; ++n)
        service.change(n);
    QVERIFY(relays.count() > 0);
    const auto heardAll = [&](const std::vector<std::unique_ptr<RawClient>>& group) {
        return std::all_of(group.begin(), group.end(), [&](const auto& page) {
            page->readSome();
            return framesIn(page->received).size() == told();
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(heardAll(pages), 10000);
    for (const auto& page : pages) {
        QCOMPARE(page->received, pages.front()->received);
        for (const Frame& frame : framesIn(page->received))
            QCOMPARE(frame.opcode, quint8(0x1));
    }

    // Half of them leave: each sees its end, and its place is free again.
    std::vector<std::unique_ptr<RawClient>> leaving;
    for (int i = 0; i < Pages / 2; ++i) {
        leaving.push_back(std::move(pages.back()));
        pages.pop_back();
        QVERIFY(leaving.back()->writeAll(frame(0x88, QByteArray("\x03\xe8"))));
    }
    for (const auto& page : leaving) {
        page->readUntil([] { return false; }, 4000);
        QVERIFY(page->ended);
    }
    QTRY_COMPARE_WITH_TIMEOUT(service.server.openConnections(), before + Pages / 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(service.events.clientCount(), Pages / 2, 10000);

    for (const auto& page : pages)
        page->received.clear();
    relays.clear();
    links.clear();
    boards.clear();
    noted.clear();
    history.clear();
    service.change(40);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(pages.begin(), pages.end(),
                                         [&](const auto& page) {
                                             page->readSome();
                                             return framesIn(page->received).size() == told() - 1;
                                         }),
                             10000);
    for (const auto& page : pages)
        QCOMPARE(page->received, pages.front()->received);
}

QTEST_GUILESS_MAIN(WebSocketTest)
#include "tst_websocket.moc"
