#include "PtyPair.h"
#include "ServiceSerialLine.h"
#include "StateEngine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace quenvor::service;
using namespace quenvor::testing;

/// The engine on real serial lines and the real clock: a board whose device is not there at the
/// start, then appears.
class ServiceSerialLineTest : public QObject {
    Q_OBJECT
private slots:
    void absentAtStartTakenWhenItAppears();
    void closeOfAStalledLineIsBounded();
};

void ServiceSerialLineTest::absentAtStartTakenWhenItAppears()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A by-id style name in a directory that does not exist yet either.
    const QString port = dir.filePath(QStringLiteral("serial/by-id/usb-relay-board"));
    EngineSettings config;
    config.stateFile = dir.filePath(QStringLiteral("state.json"));
    BoardSettings board;
    board.name = QStringLiteral("bench");
    board.port = port;
    board.onConnect = OnConnect::Off;
    config.boards << board;

    SystemClock clock;
    StateEngine engine(clock, [](const QString&) { return std::make_unique<ServiceSerialLine>(); });
    const StateEngine::StartReport report = engine.start(config);
    QCOMPARE(report.boardsMissing, 1);
    QCOMPARE(engine.board(board.name)->link, LinkState::Failed);
    QCOMPARE(engine.board(board.name)->reason, QStringLiteral("device not present"));

    PtyPair pty;
    QSignalSpy links(&engine, &StateEngine::linkChanged);
    QElapsedTimer appeared;
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("serial/by-id"))));
    QVERIFY(QFile::link(pty.SlavePath(), port));
    appeared.start();
    // Well inside the 5 s retry: the path's watch takes it.
    QTRY_COMPARE_WITH_TIMEOUT(engine.board(board.name)->link, LinkState::Open, 2000);
    QCOMPARE(pty.Read(5, 2000), QByteArray("off//"));
    QVERIFY2(appeared.elapsed() < 2000, qPrintable(QString::number(appeared.elapsed())));
    QCOMPARE(links.count(), 1);
}

void ServiceSerialLineTest::closeOfAStalledLineIsBounded()
{
    // A reload that moves a board closes its line on the loop: a device that takes no more
    // bytes (here a pty nobody reads, full) must not hold every other board and client.
    PtyPair pty;
    ServiceSerialLine line;
    QVERIFY2(line.open(pty.SlavePath()), qPrintable(line.reason()));
    line.write(QByteArray(256 * 1024, 'x'));
    QElapsedTimer closing;
    closing.start();
    line.close();
    qInfo("a stalled line closed in %lld ms", closing.elapsed());
    QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
    // The device is let go: it opens again at once.
    QVERIFY2(line.open(pty.SlavePath()), qPrintable(line.reason()));
}

QTEST_GUILESS_MAIN(ServiceSerialLineTest)
#include "tst_serviceserialline.moc"
