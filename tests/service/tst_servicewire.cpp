#include "ServiceProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <optional>

using namespace quenvor::testing;

namespace {

/// One line of the board's script output, with when it came.
struct BoardLine {
    qint64 atMs = 0;
    QByteArray text;
};

/// Plays "relay N on", "all off", ... onto sixteen relays; the relays each line moved.
QList<int> play(std::array<bool, 16>& relays, const QByteArray& line)
{
    QList<int> moved;
    const QList<QByteArray> words = line.split(' ');
    auto set = [&](int i, bool on) {
        if (relays[i] != on)
            moved << i + 1;
        relays[i] = on;
    };
    if (words.size() == 2 && words[0] == "all") {
        for (int i = 0; i < 16; ++i)
            set(i, words[1] == "on");
    } else if (words.size() == 3 && words[0] == "relay") {
        const int relay = words[1].toInt();
        if (relay >= 1 && relay <= 16)
            set(relay - 1, words[2] == "on");
    }
    return moved;
}

} // namespace

/// quenvord as a process on a board read at the real pace of the line.
class ServiceWireTest : public QObject {
    Q_OBJECT
private slots:
    void restoreMovesNothingOnABoardThatKeptItsPower();
};

void ServiceWireTest::restoreMovesNothingOnABoardThatKeptItsPower()
{
    QProcess board;
    QByteArray partial;
    QList<BoardLine> lines;
    QElapsedTimer clock;
    clock.start();
    connect(&board, &QProcess::readyReadStandardOutput, &board, [&] {
        partial += board.readAllStandardOutput();
        for (qsizetype end; (end = partial.indexOf('\n')) >= 0; partial.remove(0, end + 1))
            lines.append({clock.elapsed(), partial.left(end)});
    });
    board.start(QStringLiteral(QUENVOR_BOARD_PATH),
                {QStringLiteral("--script"), QStringLiteral("--real-pace")});
    QTRY_VERIFY_WITH_TIMEOUT(!lines.isEmpty(), 10000);
    const QByteArray port = "/dev/" + lines.takeFirst().text;

    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = " +
               port + "\non-connect = restore\n");
    file.close();

    // Relays 1, 5 and 9 on and the rest off, as the service's first run leaves them.
    std::array<bool, 16> relays{};
    {
        ServiceProcess first(config);
        QVERIFY2(!first.waitForUrl().isEmpty(), first.log.constData());
        QNetworkAccessManager manager;
        const Exchange set =
            send(manager, "PUT", QUrl(first.url + QStringLiteral("/api/v1/boards/bench/relays")),
                 "{\"on\":[1,5,9],\"off\":[2,3,4,6,7,8,10,11,12,13,14,15,16]}",
                 {{"Content-Type", "application/json"}});
        QVERIFY2(set.status == 200, set.body.constData());
        QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 16, 10000);
        first.process.terminate();
        QVERIFY(first.process.waitForFinished(10000));
        QCOMPARE(first.process.exitCode(), 0);
    }
    for (const BoardLine& line : std::as_const(lines))
        play(relays, line.text);
    const std::array<bool, 16> kept = relays;
    QVERIFY(kept[0] && kept[4] && kept[8] && !kept[1]);
    lines.clear();

    // The board kept its power; the service starts again and restores what it saved. Every
    // state goes out again, and none of them moves a relay, not even for a moment.
    ServiceProcess second(config);
    QVERIFY2(!second.waitForUrl().isEmpty(), second.log.constData());
    QTRY_VERIFY_WITH_TIMEOUT(lines.size() >= 16, 10000);
    QString seen;
    QStringList moves;
    for (const BoardLine& line : std::as_const(lines)) {
        seen += QStringLiteral("%1 ms %2\n").arg(line.atMs).arg(QString::fromLatin1(line.text));
        for (int relay : play(relays, line.text))
            moves << QStringLiteral("relay %1 at %2 ms").arg(relay).arg(line.atMs);
    }
    QVERIFY2(moves.isEmpty(), qPrintable(moves.join(QStringLiteral(", ")) + '\n' + seen));
    QCOMPARE(relays, kept);
    QCOMPARE(lines.size(), 16); // one command for each relay: nothing else was sent
}

QTEST_GUILESS_MAIN(ServiceWireTest)
#include "tst_servicewire.moc"
