/*
 * Runs the service as a process against a scripted board and checks how long a reboot keeps a
 * relay off, judged by the lines the board receives and not by the service's answers. initTestCase
 * must go first: it starts the board, writes a config naming the board's port, starts the service
 * and reads the two front addresses from its log. Each data row then sends its request through
 * ask(), over HTTP or TCP, and compares the off and on lines in board_->lines, stamped by the same
 * clock_ that the test reads.
 */
#include "ScriptBoard.h"
#include "ServiceProcess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace quenvor::testing;

/// quenvord's pdudaemon front as a process, on a board read at the real pace of the line: a
/// reboot is timed where it matters, at the board.
class PduServiceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void rebootTimedAtTheBoard_data();
    void rebootTimedAtTheBoard();

private:
    /// The front's answer to a request: over HTTP ("GET /power/...") or a line.
    QByteArray ask(const QByteArray& request);
    // Yields the HTTP code, a space and the body, so a relay that is on gives "200 on\n".
    QByteArray status(int relay);

    // Handed to the board as well, so elapsed() here can be compared with the atMs of a board
    // line. Members are destroyed in reverse order: the service goes before the directory holding
    // its config, and the board before this clock.
    QElapsedTimer clock_;
    std::unique_ptr<ScriptBoard> board_;
    QTemporaryDir dir_;
    std::unique_ptr<ServiceProcess> service_;
    QUrl http_;
    QUrl tcp_;
    QNetworkAccessManager manager_;
};

void PduServiceTest::initTestCase()
{
    clock_.start();
    board_ = std::make_unique<ScriptBoard>(clock_, QStringLiteral(QUENVOR_BOARD_PATH));
    QVERIFY(waitUntil([&] { return bool(!board_->lines.isEmpty()); }, 10000));
    // The board's first line is its device name. Taking it out leaves only relay traffic for the
    // later searches.
    const QByteArray port = "/dev/" + board_->lines.takeFirst().text;
    const QString config = dir_.filePath(QStringLiteral("quenvord.conf"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Port 0 lets the system pick free ports, so the real addresses are known only from the log.
    file.write("[http]\nlisten = 127.0.0.1:0\n[pdu]\nlisten = 127.0.0.1:0\ntcp-listen = "
               "127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = " +
               port + "\non-connect = off\n");
    file.close();
    service_ = std::make_unique<ServiceProcess>(config);
    QVERIFY2(!service_->waitForUrl().isEmpty(), service_->log.constData());
    static const QRegularExpression front(QStringLiteral("pdudaemon front on (\\w+://\\S+)"));
    // Both fronts must have been logged before the addresses are read, or one of the URLs would
    // stay empty.
    QTRY_VERIFY_WITH_TIMEOUT(front.globalMatch(QString::fromUtf8(service_->log)).hasNext() &&
                                 QString::fromUtf8(service_->log).count(front) == 2,
                             10000);
    for (auto it = front.globalMatch(QString::fromUtf8(service_->log)); it.hasNext();) {
        const QUrl url(it.next().captured(1));
        (url.scheme() == QLatin1String("tcp") ? tcp_ : http_) = url;
    }
    QVERIFY(http_.isValid() && tcp_.isValid());
}

QByteArray PduServiceTest::ask(const QByteArray& request)
{
    if (request.startsWith("GET ")) {
        // Dropping the four characters of "GET " leaves a path, which is resolved against the
        // front's base URL.
        const Exchange answer = send(manager_, "GET", http_.resolved(QUrl(request.mid(4))));
        return QByteArray::number(answer.status) + ' ' + answer.body;
    }
    QTcpSocket socket;
    socket.connectToHost(tcp_.host(), quint16(tcp_.port()));
    socket.write(request);
    QByteArray answer;
    // Not QTest::qWaitFor: it naps, and the board's lines that come meanwhile would be timed late.
    const bool closed = waitUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    // The end of a line answer is the peer closing the connection. The last readAll() picks up
    // bytes that arrived together with the close.
    return closed ? answer + socket.readAll() : QByteArray("no answer");
}

QByteArray PduServiceTest::status(int relay)
{
    return ask("GET /power/status?hostname=bench&port=" + QByteArray::number(relay));
}

void PduServiceTest::rebootTimedAtTheBoard_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("accepted");
    QTest::addColumn<int>("relay");
    QTest::addColumn<qint64>("ms");

    // Each row uses a relay of its own: nothing here clears the board's lines, and the first wait
    // for "on" has no start time, so an earlier row's line could satisfy it.
    QTest::newRow("HTTP, a second")
        << QByteArray("GET /power/control/reboot?hostname=bench&port="
                      "3&delay=1")
        << QByteArray("200 OK - accepted request\n") << 3 << qint64(1000);
    QTest::newRow("line, two seconds")
        << QByteArray("bench 4 reboot 2\n") << QByteArray("ack\n") << 4 << qint64(2000);
    QTest::newRow("HTTP, pdudaemon's default")
        << QByteArray("GET /power/control/reboot?hostname=bench&port=5")
        << QByteArray("200 OK - accepted request\n") << 5 << qint64(5000);
}

void PduServiceTest::rebootTimedAtTheBoard()
{
    QFETCH(QByteArray, request);
    QFETCH(int, relay);
    QFETCH(qint64, ms);
    const QByteArray on = "relay " + QByteArray::number(relay) + " on";
    const QByteArray off = "relay " + QByteArray::number(relay) + " off";

    const QByteArray target = "hostname=bench&port=" + QByteArray::number(relay);
    QCOMPARE(ask("GET /power/control/on?" + target), QByteArray("200 OK - accepted request\n"));
    QCOMPARE(status(relay), QByteArray("200 on\n"));
    // The relay must be on at the board before the reboot is sent, or there would be no off period
    // to measure.
    QVERIFY(waitUntil([&] { return bool(board_->when(on)); }, 10000));

    const qint64 since = clock_.elapsed();
    QTEST(ask(request), "accepted");
    QCOMPARE(status(relay), QByteArray("200 off\n"));
    // Finds the first matching line later than a given time. The search for "on" starts from the
    // off line, which skips the "on" that prepared the test.
    const auto at = [&](const QByteArray& text, qint64 after) -> std::optional<qint64> {
        for (const BoardLine& line : board_->lines) {
            if (line.text == text && line.atMs > after)
                return line.atMs;
        }
        return std::nullopt;
    };
    QVERIFY(waitUntil([&] { return bool(at(off, since)); }, 10000));
    const qint64 offAt = *at(off, since);
    QVERIFY(waitUntil([&] { return bool(at(on, offAt)); }, ms + 10000));
    const qint64 took = *at(on, offAt) - offAt;
    qInfo("%s: off for %lld ms", QTest::currentDataTag(), took);
    // Never early; late only by what a loaded machine adds.
    QVERIFY2(took >= ms - 20, qPrintable(QString::number(took)));
    // With a delay of 1000 ms, the accepted range is 980 to 2499 ms.
    QVERIFY2(took < ms + 1500, qPrintable(QString::number(took)));
    // Polled, since the board's line can be seen here before the service reports the new state.
    QTRY_COMPARE_WITH_TIMEOUT(status(relay), QByteArray("200 on\n"), 5000);
}

QTEST_GUILESS_MAIN(PduServiceTest)
#include "tst_pduservice.moc"
