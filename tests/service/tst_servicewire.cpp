#include "ServiceProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <memory>
#include <optional>

#include <csignal>
#include <sys/types.h>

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

/// quenvor-board --script --real-pace, each line with its time.
class ScriptBoard {
public:
    explicit ScriptBoard(const QElapsedTimer& clock)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this, &clock] {
            partial_ += process.readAllStandardOutput();
            for (qsizetype end; (end = partial_.indexOf('\n')) >= 0; partial_.remove(0, end + 1))
                lines.append({clock.elapsed(), partial_.left(end)});
        });
        process.start(QStringLiteral(QUENVOR_BOARD_PATH),
                      {QStringLiteral("--script"), QStringLiteral("--real-pace")});
    }
    ~ScriptBoard()
    {
        process.kill();
        process.waitForFinished();
    }
    /// When `text` came, if it did.
    [[nodiscard]] std::optional<qint64> when(const QByteArray& text) const
    {
        for (const BoardLine& line : lines) {
            if (line.text == text)
                return line.atMs;
        }
        return std::nullopt;
    }

    QProcess process;
    QList<BoardLine> lines;

private:
    QByteArray partial_;
};

bool writeConfig(const QString& name, const QByteArray& text)
{
    QFile file(name);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

/// quenvord as a process on a board read at the real pace of the line.
class ServiceWireTest : public QObject {
    Q_OBJECT
private slots:
    void restoreMovesNothingOnABoardThatKeptItsPower();
    void reloadToAnotherPortKeepsPulseAndMaxOn();
};

void ServiceWireTest::restoreMovesNothingOnABoardThatKeptItsPower()
{
    QElapsedTimer clock;
    clock.start();
    ScriptBoard board(clock);
    QList<BoardLine>& lines = board.lines;
    QTRY_VERIFY_WITH_TIMEOUT(!lines.isEmpty(), 10000);
    const QByteArray port = "/dev/" + lines.takeFirst().text;

    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
    QVERIFY(writeConfig(config, "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = "
                                "state.json\n[board.bench]\nport = " +
                                    port + "\non-connect = restore\n"));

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
    qInfo("restore at the second start: %lld commands", qint64(lines.size()));
    QVERIFY2(moves.isEmpty(), qPrintable(moves.join(QStringLiteral(", ")) + '\n' + seen));
    QCOMPARE(relays, kept);
    QCOMPARE(lines.size(), 16); // one command for each relay: nothing else was sent
}

void ServiceWireTest::reloadToAnotherPortKeepsPulseAndMaxOn()
{
    QElapsedTimer clock;
    clock.start();
    ScriptBoard before(clock);
    ScriptBoard after(clock);
    QTRY_VERIFY_WITH_TIMEOUT(!before.lines.isEmpty() && !after.lines.isEmpty(), 10000);
    const QByteArray first = "/dev/" + before.lines.takeFirst().text;
    const QByteArray second = "/dev/" + after.lines.takeFirst().text;

    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
    auto configFor = [](const QByteArray& port) {
        return "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = " +
               port + "\nmax-on.7 = 3s\n";
    };
    QVERIFY(writeConfig(config, configFor(first)));
    ServiceProcess service(config);
    QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
    QNetworkAccessManager manager;
    const QString relays = service.url + QStringLiteral("/api/v1/boards/bench/relays/");
    const qint64 onAt = clock.elapsed();
    QCOMPARE(send(manager, "PUT", QUrl(relays + QStringLiteral("7")), "{\"on\":true}",
                  {{"Content-Type", "application/json"}})
                 .status,
             200);
    const qint64 pulseAt = clock.elapsed();
    QCOMPARE(send(manager, "POST", QUrl(relays + QStringLiteral("5/pulse")), "{\"ms\":2000}",
                  {{"Content-Type", "application/json"}})
                 .status,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(before.when("relay 5 on"), 10000);

    // Moved to another port while both run: the new line has the relays back, and the pulse
    // and the max-on end there when they were due.
    QVERIFY(writeConfig(config, configFor(second)));
    ::kill(pid_t(service.process.processId()), SIGHUP);
    QTRY_VERIFY2_WITH_TIMEOUT(service.log.contains("configuration reloaded"),
                              service.log.constData(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(after.when("relay 5 off") && after.when("relay 7 off"), 10000);
    const qint64 pulseEnded = *after.when("relay 5 off");
    const qint64 maxOnEnded = *after.when("relay 7 off");
    qInfo("after the reload: the 2000 ms pulse ended at %lld ms, the 3000 ms max-on at %lld ms",
          pulseEnded - pulseAt, maxOnEnded - onAt);
    QVERIFY2(pulseEnded >= pulseAt + 2000, qPrintable(QString::number(pulseEnded - pulseAt)));
    QVERIFY2(maxOnEnded >= onAt + 3000, qPrintable(QString::number(maxOnEnded - onAt)));
    // Generous: the machine may be busy, but a dropped deadline never comes at all.
    QVERIFY2(pulseEnded < pulseAt + 2000 + 1500, qPrintable(QString::number(pulseEnded - pulseAt)));
    QVERIFY2(maxOnEnded < onAt + 3000 + 1500, qPrintable(QString::number(maxOnEnded - onAt)));
    QVERIFY(after.when("relay 5 on") && after.when("relay 7 on"));
    QVERIFY(!before.when("relay 5 off") && !before.when("relay 7 off"));
}

QTEST_GUILESS_MAIN(ServiceWireTest)
#include "tst_servicewire.moc"
