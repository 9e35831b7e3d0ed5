#include "PtyPair.h"
#include "ServiceHidLine.h"
#include "PortLine.h"
#include "ServiceProcess.h"
#include "StateEngine.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace quenvor::service;
using namespace quenvor::testing;

namespace {

/// A USB HID relay board as its feature reports show it: a 9-byte report switches relays, a
/// report id alone reads the id and the state. hidapi needs a device, which this machine lacks.
class ModelHidLine final : public Line {
public:
    struct Board {
        QByteArray id = "QUENV";
        quint8 mask = 0;
        bool broken = false;         ///< transfers fail, as when it is unplugged
        QList<QByteArray> switching; ///< the reports that switched relays
    };

    explicit ModelHidLine(Board& board) : board_(board) {}

    [[nodiscard]] bool open(const QString&) override
    {
        open_ = !board_.broken;
        return open_;
    }
    void write(const QByteArray& bytes) override
    {
        if (!open_)
            return;
        // The real line reports from its thread: never from inside write().
        if (board_.broken) {
            open_ = false;
            QTimer::singleShot(0, this, [this] { emit lost(QStringLiteral("report not read")); });
            return;
        }
        if (bytes.size() == 1) {
            QByteArray report = board_.id + QByteArray(2, '\0');
            report += char(board_.mask);
            QTimer::singleShot(0, this, [this, report] { emit received(report); });
            return;
        }
        board_.switching << bytes;
        // One relay's reports name it in their third byte; all-on and all-off have none.
        const int relay = bytes.size() > 2 ? quint8(bytes[2]) : 0;
        const quint8 bit = relay >= 1 && relay <= 8 ? quint8(1u << (relay - 1)) : 0;
        switch (quint8(bytes[1])) {
        case 0xFF:
            board_.mask |= bit;
            break;
        case 0xFD:
            board_.mask &= ~bit;
            break;
        case 0xFE:
            board_.mask = 0xFF;
            break;
        case 0xFC:
            board_.mask = 0;
            break;
        }
    }
    void close() override { open_ = false; }
    [[nodiscard]] QString reason() const override
    {
        return board_.broken ? QStringLiteral("report not read") : QString();
    }
    [[nodiscard]] bool missing() const override { return false; }
    void watch(const QString&) override {}

private:
    Board& board_;
    bool open_ = false;
};

QByteArray report(int command, int relay)
{
    QByteArray bytes(9, '\0');
    bytes[1] = char(command);
    bytes[2] = char(relay);
    return bytes;
}

BoardSettings hidBoard(const QString& port)
{
    BoardSettings board;
    board.name = QStringLiteral("hid");
    board.type = QStringLiteral("usb-hid");
    board.relays = 4;
    board.port = port;
    return board;
}

quint8 knownOn(const BoardView& view, int relays)
{
    quint8 mask = 0;
    for (int i = 0; i < relays; ++i) {
        if (view.relays[i].known && view.relays[i].on)
            mask |= quint8(1u << i);
    }
    return mask;
}

} // namespace

class ServiceHidLineTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // A state file and nodes of its own for each test.
        dirs_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dirs_->isValid());
    }

    void absentOrUnusable_data();
    void absentOrUnusable();
    void servedBesideASerialBoard();
    void missingOrUnusable_data();
    void missingOrUnusable();
    void aNodeThatAppearsWakesTheLine();
    void serviceStaysUpWithoutItsBoard();

    void readAtConnect_data();
    void readAtConnect();
    void changeAtTheBoardIsTaken();
    void failedTransfersLoseTheLink();

private:
    EngineSettings settings(const QList<BoardSettings>& boards) const
    {
        EngineSettings config;
        config.stateFile = dirs_->filePath(QStringLiteral("state.json"));
        config.boards = boards;
        return config;
    }

    std::unique_ptr<QTemporaryDir> dirs_;
};

void ServiceHidLineTest::absentOrUnusable_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("reason");

    // No 16c0:05df device answers with this id (none at all on this machine).
    QTest::newRow("no board with the id")
        << QStringLiteral("hid:NOHID") << QStringLiteral("no USB relay board with id NOHID");
    // Refused before hidapi takes it (hidapi frees a device that is no hidraw node twice).
    QTest::newRow("a character device of another kind")
        << QStringLiteral("hid:/dev/null") << QStringLiteral("/dev/null is not a hidraw node");
}

void ServiceHidLineTest::absentOrUnusable()
{
    QFETCH(QString, port);
    QFETCH(QString, reason);
    SystemClock clock;
    StateEngine engine(clock, lineForPort);
    engine.start(settings({hidBoard(port)}));
    QTRY_COMPARE_WITH_TIMEOUT(engine.board(QStringLiteral("hid"))->link, LinkState::Failed, 5000);
    const QString said = engine.board(QStringLiteral("hid"))->reason;
    QVERIFY2(said.startsWith(reason), qPrintable(said));
    // Nothing claims to have reached it.
    QCOMPARE(engine.setRelay(QStringLiteral("hid"), 1, true, Origin(Source::Http)).code,
             Outcome::LinkDown);
}

void ServiceHidLineTest::servedBesideASerialBoard()
{
    // One line type per port: the serial board is driven as before while the HID one waits.
    PtyPair pty;
    BoardSettings serial;
    serial.name = QStringLiteral("bench");
    serial.port = pty.SlavePath();
    serial.onConnect = OnConnect::Off;
    SystemClock clock;
    StateEngine engine(clock, lineForPort);
    const StateEngine::StartReport report =
        engine.start(settings({serial, hidBoard(QStringLiteral("hid:NOHID"))}));
    QCOMPARE(report.boardsMissing, 1);
    QCOMPARE(engine.board(QStringLiteral("bench"))->link, LinkState::Open);
    QCOMPARE(pty.Read(5, 2000), QByteArray("off//"));
    QCOMPARE(engine.board(QStringLiteral("hid"))->link, LinkState::Failed);
}

void ServiceHidLineTest::missingOrUnusable_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("missing");
    QTest::addColumn<QString>("reason");

    // Missing: worth waiting for; unusable: there, but not a board.
    QTest::newRow("no board with the id") << QStringLiteral("hid:NOHID") << true
                                          << QStringLiteral("no USB relay board with id NOHID");
    QTest::newRow("no such node") << QStringLiteral("hid:%1/hidraw9") << true
                                  << QStringLiteral("device not present");
    QTest::newRow("a plain file") << QStringLiteral("hid:%1/plain") << false
                                  << QStringLiteral("%1/plain is not a hidraw node");
    QTest::newRow("a serial port's name") << QStringLiteral("/dev/ttyUSB0") << false
                                          << QStringLiteral("port is hid: and the 5-character id");
}

void ServiceHidLineTest::missingOrUnusable()
{
    QFETCH(QString, port);
    QFETCH(bool, missing);
    QFETCH(QString, reason);
    QFile plain(dirs_->filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    port.replace(QStringLiteral("%1"), dirs_->path());
    reason.replace(QStringLiteral("%1"), dirs_->path());
    ServiceHidLine line;
    QVERIFY(!line.open(port));
    QCOMPARE(line.missing(), missing);
    QVERIFY2(line.reason().contains(reason), qPrintable(line.reason()));
    // Closing what never opened is harmless, and so is a write.
    line.write(report(0xFF, 1));
    line.close();
}

void ServiceHidLineTest::aNodeThatAppearsWakesTheLine()
{
    // As with serial lines, the engine hears at once when the node comes, not at its next try:
    // here the directory of a stable name that does not exist yet.
    const QString node = dirs_->filePath(QStringLiteral("quenvor/hid-usb-0_2"));
    ServiceHidLine line;
    QSignalSpy back(&line, &Line::deviceMayBeBack);
    line.watch(QStringLiteral("hid:") + node);
    QVERIFY(!line.open(QStringLiteral("hid:") + node));
    QVERIFY(QDir(dirs_->path()).mkdir(QStringLiteral("quenvor")));
    QTRY_VERIFY_WITH_TIMEOUT(!back.isEmpty(), 5000);
    back.clear();
    QFile file(node);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QTRY_VERIFY_WITH_TIMEOUT(!back.isEmpty(), 5000);
}

void ServiceHidLineTest::serviceStaysUpWithoutItsBoard()
{
#if defined(__SANITIZE_THREAD__)
    // Forking beside the lines' threads is fatal under ThreadSanitizer; the other builds run it.
    QSKIP("starts quenvord with fork(), which ThreadSanitizer does not allow beside threads");
#endif
    const QString config = dirs_->filePath(QStringLiteral("quenvord.conf"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n"
               "[board.hid]\ntype = usb-hid\nport = hid:NOHID\n");
    file.close();
    ServiceProcess service(config);
    QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
    QNetworkAccessManager manager;
    const Exchange answer =
        send(manager, "GET", QUrl(service.url + QStringLiteral("/api/v1/boards/hid")));
    QCOMPARE(answer.status, 200);
    const QJsonObject board = QJsonDocument::fromJson(answer.body).object();
    QCOMPARE(board.value(QStringLiteral("link")).toString(), QStringLiteral("failed"));
    QVERIFY2(board.value(QStringLiteral("reason"))
                 .toString()
                 .startsWith(QStringLiteral("no USB relay board with id NOHID")),
             answer.body.constData());
    QVERIFY2(service.log.contains("hid: hid:NOHID failed: no USB relay board with id NOHID"),
             service.log.constData());
    QCOMPARE(service.process.state(), QProcess::Running);
}

void ServiceHidLineTest::readAtConnect_data()
{
    QTest::addColumn<int>("atTheBoard");
    QTest::addColumn<OnConnect>("policy");
    QTest::addColumn<int>("left"); ///< relays whose own policy is leave
    QTest::addColumn<QList<QByteArray>>("sent");
    QTest::addColumn<int>("known");

    // What the board says is where the policy starts: only what differs is sent.
    QTest::newRow("leave keeps what it says")
        << 0b0101 << OnConnect::Leave << 0 << QList<QByteArray>{} << 0b0101;
    QTest::newRow("off, all going off: one report")
        << 0b0110 << OnConnect::Off << 0 << QList<QByteArray>{report(0xFC, 0)} << 0;
    QTest::newRow("off but relay 3 left: relay 2 alone")
        << 0b0110 << OnConnect::Off << 0b0100 << QList<QByteArray>{report(0xFD, 2)} << 0b0100;
    QTest::newRow("off with all already off sends nothing")
        << 0 << OnConnect::Off << 0 << QList<QByteArray>{} << 0;
}

void ServiceHidLineTest::readAtConnect()
{
    QFETCH(int, atTheBoard);
    QFETCH(OnConnect, policy);
    QFETCH(int, left);
    QFETCH(QList<QByteArray>, sent);
    QFETCH(int, known);
    ModelHidLine::Board board;
    board.mask = quint8(atTheBoard);
    BoardSettings settings = hidBoard(QStringLiteral("hid:QUENV"));
    settings.onConnect = policy;
    for (int i = 0; i < 4; ++i) {
        if (left & (1 << i))
            settings.relayOnConnect[i] = OnConnect::Leave;
    }
    SystemClock clock;
    StateEngine engine(clock, [&](const QString&) { return std::make_unique<ModelHidLine>(board); });
    engine.start(this->settings({settings}));
    QTRY_COMPARE_WITH_TIMEOUT(engine.board(QStringLiteral("hid"))->link, LinkState::Open, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(board.switching, sent, 5000);
    for (int i = 0; i < 4; ++i)
        QVERIFY(engine.board(QStringLiteral("hid"))->relays[i].known);
    QCOMPARE(knownOn(*engine.board(QStringLiteral("hid")), 4), quint8(known));
    QCOMPARE(board.mask, quint8(known));
}

void ServiceHidLineTest::changeAtTheBoardIsTaken()
{
    ModelHidLine::Board board;
    BoardSettings settings = hidBoard(QStringLiteral("hid:QUENV"));
    settings.onConnect = OnConnect::Off;
    settings.poll = std::chrono::milliseconds(100);
    SystemClock clock;
    StateEngine engine(clock, [&](const QString&) { return std::make_unique<ModelHidLine>(board); });
    engine.start(this->settings({settings}));
    QTRY_COMPARE_WITH_TIMEOUT(engine.board(QStringLiteral("hid"))->link, LinkState::Open, 5000);
    // Someone presses relay 3 on at the board: taken with its source, never switched back.
    board.mask = 0b0100;
    QTRY_COMPARE_WITH_TIMEOUT(knownOn(*engine.board(QStringLiteral("hid")), 4), quint8(0b0100),
                              5000);
    QCOMPARE(engine.board(QStringLiteral("hid"))->relays[2].source, std::optional(Source::Board));
    QVERIFY(board.switching.isEmpty());
    // A command after it goes as one report.
    QCOMPARE(engine.setRelay(QStringLiteral("hid"), 1, true, Origin(Source::Http)).code,
             Outcome::Ok);
    QTRY_COMPARE_WITH_TIMEOUT(board.switching, QList<QByteArray>{report(0xFF, 1)}, 5000);
    QCOMPARE(board.mask, quint8(0b0101));
}

void ServiceHidLineTest::failedTransfersLoseTheLink()
{
    ModelHidLine::Board board;
    BoardSettings settings = hidBoard(QStringLiteral("hid:QUENV"));
    settings.onConnect = OnConnect::Leave;
    settings.poll = std::chrono::milliseconds(100);
    SystemClock clock;
    StateEngine engine(clock, [&](const QString&) { return std::make_unique<ModelHidLine>(board); });
    engine.start(this->settings({settings}));
    QTRY_COMPARE_WITH_TIMEOUT(engine.board(QStringLiteral("hid"))->link, LinkState::Open, 5000);
    board.broken = true; // unplugged: its next poll fails
    QTRY_COMPARE_WITH_TIMEOUT(engine.board(QStringLiteral("hid"))->link, LinkState::Lost, 5000);
    QCOMPARE(engine.board(QStringLiteral("hid"))->reason, QStringLiteral("report not read"));
    QCOMPARE(engine.setRelay(QStringLiteral("hid"), 2, true, Origin(Source::Http)).code,
             Outcome::LinkDown);
    // It comes back with relay 4 on (switched while it was away): read, not assumed.
    board.mask = 0b1000;
    board.broken = false;
    QTRY_COMPARE_WITH_TIMEOUT(engine.board(QStringLiteral("hid"))->link, LinkState::Open, 10000);
    QCOMPARE(knownOn(*engine.board(QStringLiteral("hid")), 4), quint8(0b1000));
    QVERIFY(board.switching.isEmpty());
}

QTEST_GUILESS_MAIN(ServiceHidLineTest)
#include "tst_servicehidline.moc"
