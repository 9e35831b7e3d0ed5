/*
 * Checks the pdudaemon front from its parsers up to its sockets. Table-driven slots feed single
 * lines, HTTP targets and [pdu] sections to the parsing functions; the others send requests to a
 * front on a real engine, either by calling its guard and handler directly or over a loopback TCP
 * connection. Each of those is judged twice, by the answer and by the bytes the recording line
 * received, so a refused request must also leave the line untouched. Reading the recorded bytes
 * clears them, so the order of requests and reads matters.
 */
#include "Auth.h"
#include "EngineFixture.h"
#include "PduFront.h"
#include "PduLineServer.h"
#include "PduRequest.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <list>

using namespace quenvor::service;
using namespace quenvor::testing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// The default peer of PduFixture::get(). Settings without an allow list serve it, while lab()
// shuts it out.
const QHostAddress Loopback(QHostAddress::LocalHost);

/// The front on a manual clock and a recording line, not listening unless a test says so.
struct PduFixture {
    // Builds the engine and the front and applies the settings, without opening a socket. The
    // bytes sent on connecting are thrown away, so the first take() in a test returns only what
    // its own requests caused.
    explicit PduFixture(const PduSettings& settings = {})
        : engine(dir.filePath(QStringLiteral("state.json"))), front(engine.engine, auth)
    {
        engine.engine.start(engine.config);
        engine.take(); // the connect policy's bytes
        front.configure(settings);
    }

    /// As the HTTP server runs them: the guard, then the handler.
    HttpReply get(const QByteArray& target, const QHostAddress& peer = Loopback,
                  const QList<QPair<QByteArray, QByteArray>>& headers = {},
                  const QByteArray& method = "GET")
    {
        HttpRequest request;
        request.method = method;
        request.version = "HTTP/1.1";
        const qsizetype mark = target.indexOf('?');
        request.path = target.left(mark);
        request.query = mark < 0 ? QByteArray() : target.mid(mark + 1);
        request.peer = peer;
        // A test that passes its own host replaces the default instead of sending two. The
        // comparison is exact, so header names must be given in lower case. The default matches
        // the Origin used in the row "same-origin request".
        const bool ownHost = std::any_of(headers.cbegin(), headers.cend(),
                                         [](const auto& header) { return header.first == "host"; });
        if (!ownHost)
            request.headers.append(QPair<QByteArray, QByteArray>("host", "127.0.0.1:16421"));
        request.headers.append(headers);
        // A refusal by the guard ends the request before the handler sees it, so nothing can reach
        // the line.
        if (auto refusal = front.guard(request))
            return *refusal;
        // The 404 stands for a request the front did not take. No row expects it, so such a case
        // shows up as a wrong status.
        return front.handle(request).value_or(HttpReply::error(404, QStringLiteral("none")));
    }

    // The order matters: the engine's state path comes from dir, and the front is built on the
    // engine and auth, so each must exist before the next and outlive it.
    QTemporaryDir dir;
    EngineFixture engine;
    Auth auth;
    PduFront front;
};

PduSettings lab()
{
    PduSettings settings;
    // Only this network is allowed; loopback is not in it, which several tests rely on to get a
    // refusal.
    settings.allow << QHostAddress::parseSubnet(QStringLiteral("192.0.2.0/24"));
    settings.aliases.insert(QStringLiteral("dut-7"), PduTarget{QStringLiteral("bench"), 7});
    return settings;
}

/// A client of the line protocol.
struct LineClient {
    // Connecting only starts here. Data written before the connection stands is buffered by the
    // socket, so a test may write at once.
    explicit LineClient(quint16 port) { socket.connectToHost(Loopback, port); }
    /// Everything it was sent until the service closed the connection; "open" if it did not.
    QByteArray answer()
    {
        // Bytes are gathered on each poll, and once more after the close for those that arrived
        // with it. An empty result therefore means closed without a word, which is different from
        // "open" after ten seconds.
        QByteArray received;
        const bool closed = QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            10000);
        return closed ? received + socket.readAll() : QByteArray("open");
    }
    QTcpSocket socket;
};

} // namespace

/// The pdudaemon front on the engine: pdudaemon's answers, who it serves, and what reaches the
/// line.
class PduTest : public QObject {
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void queries_data();
    void queries();
    void config_data();
    void config();
    void answers_data();
    void answers();
    void rebootIsOffThenOnAfterItsDelay();
    void delayedOffWaitsForItsDelay();
    void delayedRequestsAtTheLimit();
    void lineProtocol_data();
    void lineProtocol();
    void lineFromAnotherAddressIsClosed();
    void lineConnectionsAtTheLimit();
};

void PduTest::lines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("hostname");
    QTest::addColumn<int>("port");
    // The command travels as an int, so the enum needs no metatype declaration of its own.
    QTest::addColumn<int>("command");
    QTest::addColumn<std::optional<int>>("delay");

    const int on = int(PduCommand::On);
    const int off = int(PduCommand::Off);
    const int reboot = int(PduCommand::Reboot);
    QTest::newRow("on") << QByteArray("bench 3 on\n") << true << "bench" << 3 << on
                        << std::optional<int>();
    QTest::newRow("no end of line, as pduclient")
        << QByteArray("bench 3 off") << true << "bench" << 3 << off << std::optional<int>();
    QTest::newRow("reboot with delay, CRLF") << QByteArray("bench 16 reboot 10\r\n") << true
                                             << "bench" << 16 << reboot << std::optional<int>(10);
    QTest::newRow("tabs and spaces") << QByteArray("  bench\t2   on  5 \n") << true << "bench" << 2
                                     << on << std::optional<int>(5);
    // 86400 seconds is the longest delay taken; the row with 86401 below is the first one over.
    QTest::newRow("delay of a day") << QByteArray("b 1 reboot 86400") << true << "b" << 1 << reboot
                                    << std::optional<int>(86400);
    // Fills the remaining columns with placeholders, since a row needs a value for each. lines()
    // returns before reading them.
    const auto bad = [](const char* name, QByteArray line) {
        QTest::newRow(name) << line << false << QString() << 0 << 0 << std::optional<int>();
    };
    bad("empty", "");
    bad("two words", "bench 3\n");
    bad("five words", "bench 3 on 5 6\n");
    bad("unknown command", "bench 3 toggle\n");
    bad("command in capitals", "bench 3 ON\n");
    // The line protocol has no status command, while queries_data() shows the HTTP path for it
    // being taken.
    bad("status is HTTP's", "bench 3 status\n");
    bad("negative port", "bench -3 on\n");
    bad("port in hex", "bench 0x3 on\n");
    bad("delay over a day", "bench 3 reboot 86401\n");
    bad("delay as a fraction", "bench 3 reboot 1.5\n");
    // Twenty digits do not fit a 64-bit integer, so the number has to be refused and not wrapped
    // to some valid port.
    bad("huge number", "bench 99999999999999999999 on\n");
    // The hex escape ends at the 'n', which is not a hex digit, so the name holds the single byte
    // 0x01.
    bad("control byte in the name", QByteArray("be\x01nch 3 on\n"));
    bad("name over 64 bytes", QByteArray(65, 'b') + " 3 on\n");
    // The request itself is 10 bytes and well formed; the 250 spaces bring it to 260, so only the
    // length can be the reason for the refusal.
    bad("over 256 bytes", "bench 3 on" + QByteArray(250, ' '));
}

void PduTest::lines()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    const std::optional<PduRequest> request = parsePduLine(line);
    QCOMPARE(request.has_value(), valid);
    // A refused line has no request to look into, and reading the empty optional would be
    // undefined.
    if (!valid)
        return;
    QTEST(request->hostname, "hostname");
    QTEST(request->port, "port");
    QTEST(int(request->command), "command");
    QTEST(request->delay, "delay");
}

void PduTest::queries_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("hostname");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("alias");
    QTest::addColumn<std::optional<int>>("delay");

    QTest::newRow("labgrid's reboot")
        << QByteArray("/power/control/reboot?hostname=bench&port=4&delay=5") << true << "bench" << 4
        << QString() << std::optional<int>(5);
    QTest::newRow("status") << QByteArray("/power/status?hostname=bench&port=4") << true << "bench"
                            << 4 << QString() << std::optional<int>();
    // The parser only passes the alias on, leaving hostname empty and port 0. Which board and
    // relay it means is settled later from the settings, as the alias row in answers_data() shows.
    QTest::newRow("alias") << QByteArray("/power/control/on?alias=dut-7") << true << QString() << 0
                           << "dut-7" << std::optional<int>();
    // "b%65nch" decodes to "bench" and "%31" to 1, while the unknown "x" does no harm.
    QTest::newRow("percent-encoded, unknown names passed over")
        << QByteArray("/power/control/off?hostname=b%65nch&port=%31&x=y") << true << "bench" << 1
        << QString() << std::optional<int>();
    const auto bad = [](const char* name, QByteArray target) {
        QTest::newRow(name) << target << false << QString() << 0 << QString()
                            << std::optional<int>();
    };
    bad("another path", "/power/control?hostname=bench&port=1");
    bad("unknown command", "/power/control/toggle?hostname=bench&port=1");
    bad("no port", "/power/control/on?hostname=bench");
    bad("no hostname", "/power/control/on?port=1");
    // Contradictory requests are refused instead of letting one value win, here for a repeated
    // name and in the next row for an alias given with a hostname.
    bad("hostname twice", "/power/control/on?hostname=bench&hostname=lab&port=1");
    bad("alias and hostname", "/power/control/on?alias=dut-7&hostname=bench&port=1");
    bad("port not a number", "/power/control/on?hostname=bench&port=one");
    bad("negative delay", "/power/control/reboot?hostname=bench&port=1&delay=-1");
    // "%20" is a legal encoding, so the refusal shows that the name is checked after decoding.
    bad("space in the name", "/power/control/on?hostname=be%20nch&port=1");
}

void PduTest::queries()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, valid);
    const qsizetype mark = target.indexOf('?');
    const std::optional<PduRequest> request =
        parsePduHttp(target.left(mark), mark < 0 ? QByteArray() : target.mid(mark + 1));
    QCOMPARE(request.has_value(), valid);
    if (!valid)
        return;
    QTEST(request->hostname, "hostname");
    QTEST(request->port, "port");
    QTEST(request->alias, "alias");
    QTEST(request->delay, "delay");
}

void PduTest::config_data()
{
    QTest::addColumn<QByteArray>("section");
    // Part of the message the parser must give. Matching a fragment leaves the rest of the wording
    // free to change.
    QTest::addColumn<QString>("problem"); // empty: taken

    // The networks are separated once by a comma and once by a space, so both spellings are
    // covered. config() checks the result against exactly these values, so the two must change
    // together.
    QTest::newRow("both fronts, a lab and an alias")
        << QByteArray("listen = 127.0.0.1:16421\ntcp-listen = [::1]:16422\n"
                      "allow = 127.0.0.1/32, 192.0.2.0/24 2001:db8::/32\nalias.dut-7 = bench:7\n")
        << QString();
    QTest::newRow("https") << QByteArray("listen = https://127.0.0.1:16421\n") << "ADDRESS:PORT";
    QTest::newRow("no port") << QByteArray("tcp-listen = 127.0.0.1\n") << "ADDRESS:PORT";
    QTest::newRow("bad network") << QByteArray("allow = 192.0.2.0/33\n") << "ADDRESS/PREFIX";
    // A lone comma yields no network, and that is an error instead of a list that lets nobody in.
    QTest::newRow("empty allow") << QByteArray("allow = ,\n") << "at least one";
    QTest::newRow("alias of no board") << QByteArray("alias.x = lab:7\n") << "names no board";
    QTest::newRow("alias of relay 17") << QByteArray("alias.x = bench:17\n") << "1 to 16";
    QTest::newRow("alias without relay") << QByteArray("alias.x = bench\n") << "BOARD:RELAY";
    QTest::newRow("unknown key") << QByteArray("token = x\n") << "unknown key";
    QTest::newRow("one address for both")
        << QByteArray("listen = 127.0.0.1:16421\ntcp-listen = 127.0.0.1:16421\n") << "same address";
}

void PduTest::config()
{
    QFETCH(QByteArray, section);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    // The section is put after a file with the single board "bench", which is why an alias to
    // "bench" is valid and one to "lab" names no board.
    const ConfigResult result = parseConfig(
        "[board.bench]\nport = /dev/ttyUSB0\n[pdu]\n" + section, QStringLiteral("q.conf"),
        ConfigDefaults{dir.filePath(QStringLiteral("state.json")), 8417, {}});
    if (const auto* error = std::get_if<ConfigError>(&result)) {
        // Fails both when a good section is refused and when a bad one is refused for another
        // reason than the row expects.
        QVERIFY2(!problem.isEmpty() && error->problem.contains(problem), qPrintable(error->text()));
        return;
    }
    QVERIFY2(problem.isEmpty(), "the file was taken");
    const PduSettings& pdu = std::get<Config>(result).pdu;
    QCOMPARE(pdu.listen->port, quint16(16421));
    QCOMPARE(pdu.tcpListen->address, QHostAddress(QHostAddress::LocalHostIPv6));
    QCOMPARE(pdu.aliases.value(QStringLiteral("dut-7")), (PduTarget{QStringLiteral("bench"), 7}));
    QVERIFY(pdu.allows(QHostAddress(QStringLiteral("192.0.2.77"))));
    // An IPv4 client on a dual-stack socket shows up in this mapped form and must still match the
    // IPv4 network.
    QVERIFY(pdu.allows(QHostAddress(QStringLiteral("::ffff:192.0.2.77"))));
    QVERIFY(pdu.allows(QHostAddress(QStringLiteral("2001:db8::5"))));
    QVERIFY(pdu.allows(Loopback));
    QVERIFY(!pdu.allows(QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(!pdu.allows(QHostAddress(QStringLiteral("198.51.100.1"))));
}

void PduTest::answers_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("header"); // "name: value", or empty
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // The bytes the board must have received: relay 3 on is "03+//", off is "03-//".
    QTest::addColumn<QByteArray>("wire");

    const QByteArray ok = "OK - accepted request\n";
    const QByteArray invalid = "Invalid request\n";
    const QString lab = QStringLiteral("192.0.2.10");
    QTest::newRow("on") << QByteArray("/power/control/on?hostname=bench&port=3") << lab
                        << QByteArray() << 200 << ok << QByteArray("03+//");
    QTest::newRow("off from an IPv4 client on a dual-stack socket")
        << QByteArray("/power/control/off?hostname=bench&port=3") << "::ffff:192.0.2.10"
        << QByteArray() << 200 << ok << QByteArray("03-//");
    QTest::newRow("alias") << QByteArray("/power/control/on?alias=dut-7") << lab << QByteArray()
                           << 200 << ok << QByteArray("07+//");
    // Reading a status sends nothing to the board, and a relay with no known state is reported as
    // such and not as off.
    QTest::newRow("status of a relay never switched")
        << QByteArray("/power/status?hostname=bench&port=3") << lab << QByteArray() << 200
        << QByteArray("unknown\n") << QByteArray();
    QTest::newRow("same-origin request")
        << QByteArray("/power/control/on?hostname=bench&port=3") << lab
        << QByteArray("origin: http://127.0.0.1:16421") << 200 << ok << QByteArray("03+//");
    // What the front cannot carry out, be it an unknown board, relay, alias or path, gets the same
    // 500 and text, without saying which part was wrong.
    QTest::newRow("unknown board") << QByteArray("/power/control/on?hostname=lab&port=3") << lab
                                   << QByteArray() << 500 << invalid << QByteArray();
    QTest::newRow("relay 17") << QByteArray("/power/control/on?hostname=bench&port=17") << lab
                              << QByteArray() << 500 << invalid << QByteArray();
    QTest::newRow("relay 0") << QByteArray("/power/control/on?hostname=bench&port=0") << lab
                             << QByteArray() << 500 << invalid << QByteArray();
    QTest::newRow("unknown alias") << QByteArray("/power/control/on?alias=dut-8") << lab
                                   << QByteArray() << 500 << invalid << QByteArray();
    QTest::newRow("another path") << QByteArray("/api/v1/boards") << lab << QByteArray() << 500
                                  << invalid << QByteArray();
    QTest::newRow("address not allowed")
        << QByteArray("/power/control/on?hostname=bench&port=3") << "198.51.100.4" << QByteArray()
        << 403 << QByteArray("Forbidden\n") << QByteArray();
    // Loopback needs no entry when there is no allow list, but once a list is set only the
    // networks in it count.
    QTest::newRow("loopback once a lab is allowed")
        << QByteArray("/power/control/on?hostname=bench&port=3") << "127.0.0.1" << QByteArray()
        << 403 << QByteArray("Forbidden\n") << QByteArray();
    // The peer itself is allowed; the forwarding header alone causes the refusal, since the real
    // client's address is then not the peer's.
    QTest::newRow("through a proxy") << QByteArray("/power/control/on?hostname=bench&port=3") << lab
                                     << QByteArray("x-forwarded-for: 198.51.100.4") << 403
                                     << QByteArray("Forbidden\n") << QByteArray();
    QTest::newRow("Origin of another site")
        << QByteArray("/power/control/on?hostname=bench&port=3") << lab
        << QByteArray("origin: http://evil.example") << 403
        << QByteArray("Forbidden: cross-site request\n") << QByteArray();
    QTest::newRow("Origin null") << QByteArray("/power/control/on?hostname=bench&port=3") << lab
                                 << QByteArray("origin: null") << 403
                                 << QByteArray("Forbidden: cross-site request\n") << QByteArray();
    QTest::newRow("Sec-Fetch-Site: cross-site")
        << QByteArray("/power/control/on?hostname=bench&port=3") << lab
        << QByteArray("sec-fetch-site: cross-site") << 403
        << QByteArray("Forbidden: cross-site request\n") << QByteArray();
    QTest::newRow("a name that may be rebound")
        << QByteArray("/power/control/on?hostname=bench&port=3") << lab
        << QByteArray("host: evil.example:16421") << 421
        << QByteArray("Misdirected request: add this name to hosts in [http]\n") << QByteArray();
}

void PduTest::answers()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, peer);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, wire);

    PduFixture f(lab());
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!header.isEmpty()) {
        const qsizetype colon = header.indexOf(':');
        // Only the first colon separates name and value, so "host: evil.example:16421" keeps its
        // port.
        headers.append({header.left(colon), header.mid(colon + 1).trimmed()});
    }
    const HttpReply reply = f.get(target, QHostAddress(peer), headers);
    QTEST(reply.status, "status");
    QTEST(reply.body, "body");
    // A reply asks to be held until a save exactly when the request was accepted and switched
    // something. A status request is a 200 too but has nothing to save, so its afterSave is 0.
    QCOMPARE(reply.afterSave != 0, reply.status == 200 && !wire.isEmpty());
    QCOMPARE(f.engine.take(), wire);
}

void PduTest::rebootIsOffThenOnAfterItsDelay()
{
    PduFixture f;
    // The relay is switched on first, so that the reboot's off is a real change and the history
    // starts with a known entry.
    QCOMPARE(f.get("/power/control/on?hostname=bench&port=5").status, 200);
    QCOMPARE(f.engine.take(), QByteArray("05+//"));
    QCOMPARE(f.get("/power/status?hostname=bench&port=5").body, QByteArray("on\n"));

    const HttpReply reboot = f.get("/power/control/reboot?hostname=bench&port=5&delay=3");
    QCOMPARE(reboot.body, QByteArray("OK - accepted request\n"));
    // A delay of 3 is 3000 ms: at 2999 only the off has been sent, and one more millisecond brings
    // the on.
    f.engine.clock.advance(2999ms);
    // Reads the recorded bytes and empties them in one step, so the next check sees only what came
    // later. The line is read directly because take() returns both halves of a one-second reboot,
    // as lineProtocol_data() shows, which would not do for a check to the millisecond.
    QCOMPARE(std::exchange(f.engine.line.bytes, {}), QByteArray("05-//"));
    QCOMPARE(f.get("/power/status?hostname=bench&port=5").body, QByteArray("off\n"));
    f.engine.clock.advance(1ms);
    QCOMPARE(std::exchange(f.engine.line.bytes, {}), QByteArray("05+//"));
    QCOMPARE(f.get("/power/status?hostname=bench&port=5").body, QByteArray("on\n"));

    // Without a delay, pdudaemon's five seconds.
    QCOMPARE(f.get("/power/control/reboot?hostname=bench&port=5").status, 200);
    f.engine.clock.advance(4999ms);
    QCOMPARE(std::exchange(f.engine.line.bytes, {}), QByteArray("05-//"));
    f.engine.clock.advance(1ms);
    QCOMPARE(std::exchange(f.engine.line.bytes, {}), QByteArray("05+//"));

    // The requests are pdu's; each cycle's end is the engine's, as a cycle through the API.
    const QList<HistoryEntry> history = f.engine.engine.history(QStringLiteral("bench"), 5, 10);
    // The newest entry comes first. One switch-on and two reboots make five: each reboot leaves a
    // Pdu entry for the off and, above it, a Timer entry for the on.
    QCOMPARE(history.size(), 5);
    const QList<Source> sources{Source::Timer, Source::Pdu, Source::Timer, Source::Pdu,
                                Source::Pdu};
    for (qsizetype i = 0; i < history.size(); ++i) {
        QCOMPARE(history[i].source, sources[i]);
        if (sources[i] == Source::Pdu)
            QCOMPARE(history[i].client, QStringLiteral("127.0.0.1"));
    }
}

void PduTest::delayedOffWaitsForItsDelay()
{
    PduFixture f;
    QCOMPARE(f.get("/power/control/on?hostname=bench&port=2").status, 200);
    QCOMPARE(f.engine.take(), QByteArray("02+//"));
    // Started before the request is made, so the measured time cannot be shorter than the delay
    // the front applied.
    QElapsedTimer waited;
    waited.start();
    const HttpReply off = f.get("/power/control/off?hostname=bench&port=2&delay=1");
    // The answer comes at once, not after the delay; until then the line stays quiet and the
    // status is still on.
    QCOMPARE(off.status, 200);
    QCOMPARE(f.engine.take(), QByteArray());
    QCOMPARE(f.get("/power/status?hostname=bench&port=2").body, QByteArray("on\n"));
    // This delay runs in real time, so the test has to poll with the event loop running. Ten
    // seconds is only the ceiling for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(f.get("/power/status?hostname=bench&port=2").body,
                              QByteArray("off\n"), 10000);
    QVERIFY(waited.elapsed() >= 1000);
    QCOMPARE(f.engine.take(), QByteArray("02-//"));
}

void PduTest::delayedRequestsAtTheLimit()
{
    PduFixture f;
    const QByteArray delayed = "/power/control/on?hostname=bench&port=6&delay=1";
    // Each of these is accepted and left waiting. The loop has to finish within their one-second
    // delay, or the first would be done before the limit is reached.
    for (int i = 0; i < PduFront::MaxWaiting; ++i)
        QCOMPARE(f.get(delayed).status, 200);
    // One more is refused before it waits, and nothing reaches the line early.
    QCOMPARE(f.get(delayed).body, QByteArray("Invalid request\n"));
    // A reboot is still accepted with the waiting places full, since its off goes out at once and
    // the engine times the on. The long delay keeps that on from appearing in the bytes read next.
    QCOMPARE(f.get("/power/control/reboot?hostname=bench&port=7&delay=9999").status, 200);
    QCOMPARE(f.engine.take(), QByteArray("07-//"));
    // Once those waiting are done, delayed requests are taken again.
    QTRY_COMPARE_WITH_TIMEOUT(f.get("/power/status?hostname=bench&port=6").body, QByteArray("on\n"),
                              10000);
    // Polled as well, because one relay being on does not mean that all the waiting requests have
    // been worked off.
    QTRY_COMPARE_WITH_TIMEOUT(f.get(delayed).status, 200, 10000);
}

void PduTest::lineProtocol_data()
{
    QTest::addColumn<QByteArrayList>("parts"); // written one after another
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("a line") << QByteArrayList{"bench 4 on\n"} << QByteArray("ack\n")
                            << QByteArray("04+//");
    // The three parts join to "bench 4 off" and a line end, so the service must collect input
    // until the line is complete.
    QTest::newRow("in pieces") << QByteArrayList{"ben", "ch 4 o", "ff\n"} << QByteArray("ack\n")
                               << QByteArray("04-//");
    QTest::newRow("no end of line, the client waits")
        << QByteArrayList{"bench 4 on"} << QByteArray("ack\n") << QByteArray("04+//");
    // One connection carries one request: relay 5 must not show up in the bytes, and a single ack
    // is sent.
    QTest::newRow("only the first line")
        << QByteArrayList{"bench 4 on\nbench 5 on\n"} << QByteArray("ack\n") << QByteArray("04+//");
    // The ack comes without waiting for the reboot to end, while the recorded bytes hold both the
    // off and the on.
    QTest::newRow("reboot") << QByteArrayList{"bench 4 reboot 1\n"} << QByteArray("ack\n")
                            << QByteArray("04-//04+//");
    QTest::newRow("unknown board")
        << QByteArrayList{"lab 4 on\n"} << QByteArray("nack\n") << QByteArray();
    QTest::newRow("relay 17") << QByteArrayList{"bench 17 on\n"} << QByteArray("nack\n")
                              << QByteArray();
    QTest::newRow("malformed") << QByteArrayList{"bench on 4\n"} << QByteArray("nack\n")
                               << QByteArray();
    // The first 300 bytes already break the limit. The large rest checks that the nack still
    // arrives, since closing a TCP connection with unread input can reset it and lose the answer.
    QTest::newRow("over the line limit, with more behind")
        << QByteArrayList{QByteArray(300, 'x'), QByteArray(100000, 'y')} << QByteArray("nack\n")
        << QByteArray();
}

void PduTest::lineProtocol()
{
    QFETCH(QByteArrayList, parts);
    QFETCH(QByteArray, wire);

    PduSettings settings;
    // Port 0 takes a free port; the client reads the real one from the front's urls() after
    // start().
    settings.tcpListen = ListenAddress{Loopback, 0, false};
    PduFixture f;
    // start() returns its problems as text, so an empty result means the front is listening.
    QVERIFY(f.front.start(settings, 30s).isEmpty());
    const QUrl url(f.front.urls().value(0));
    QCOMPARE(url.scheme(), QStringLiteral("tcp"));

    LineClient client(quint16(url.port()));
    QVERIFY(client.socket.waitForConnected(10000));
    for (const QByteArray& part : parts) {
        // The service may have answered and closed before the rest.
        if (client.socket.state() != QAbstractSocket::ConnectedState)
            break;
        client.socket.write(part);
        // Flushes this part before the pause below, whose event loop gives the service time to
        // read it before the next one is sent.
        client.socket.waitForBytesWritten(10000);
        QTest::qWait(20); // the pieces arrive apart
    }
    QTEST(client.answer(), "answer");
    QCOMPARE(f.engine.take(), wire);
}

void PduTest::lineFromAnotherAddressIsClosed()
{
    PduSettings settings = lab(); // loopback is not in it
    settings.tcpListen = ListenAddress{Loopback, 0, false};
    PduFixture f(settings);
    QVERIFY(f.front.start(settings, 30s).isEmpty());
    LineClient client(quint16(QUrl(f.front.urls().value(0)).port()));
    client.socket.write("bench 4 on\n");
    // Closed without even a nack: an empty answer, where a connection left open would give "open".
    QCOMPARE(client.answer(), QByteArray());
    QCOMPARE(f.engine.take(), QByteArray());
}

void PduTest::lineConnectionsAtTheLimit()
{
    PduSettings settings;
    settings.tcpListen = ListenAddress{Loopback, 0, false};
    PduFixture f;
    QVERIFY(f.front.start(settings, 30s).isEmpty());
    const quint16 port = quint16(QUrl(f.front.urls().value(0)).port());
    // A list builds each client in place and never moves it, which is needed because a QTcpSocket
    // can be neither copied nor moved.
    std::list<LineClient> silent;
    for (int i = 0; i < PduLineServer::MaxConnections; ++i)
        silent.emplace_back(port);
    // Waits until the service has counted all the silent connections. Without this the extra
    // client could be accepted as one of the permitted ones.
    QTRY_COMPARE_WITH_TIMEOUT(f.front.lineConnections(), PduLineServer::MaxConnections, 10000);
    // One over the limit is closed at once, without an answer.
    LineClient over(port);
    QCOMPARE(over.answer(), QByteArray());
    // Once one has gone, a new one is served.
    silent.front().socket.abort();
    silent.pop_front();
    // The service learns of the aborted connection only when its events are handled, so the first
    // tries may still be turned away with an empty answer. Each try therefore opens a connection
    // of its own.
    QVERIFY(QTest::qWaitFor(
        [&] {
            LineClient next(port);
            next.socket.write("bench 9 on\n");
            return next.answer() == "ack\n";
        },
        10000));
    // Tries that were turned away had written the same line, yet the relay was switched just once,
    // so a refused connection's input is never carried out.
    QCOMPARE(f.engine.take(), QByteArray("09+//"));
}

// Runs the slots under a QCoreApplication, whose event loop the sockets and the delayed requests
// need.
QTEST_GUILESS_MAIN(PduTest)
#include "tst_pdu.moc"
