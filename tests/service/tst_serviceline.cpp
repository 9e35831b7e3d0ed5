#include "ScriptBoard.h"
#include "ServiceProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <memory>
#include <optional>

#include <csignal>
#include <sys/types.h>

using namespace quenvor::testing;

namespace {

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

bool writeConfig(const QString& name, const QByteArray& text)
{
    QFile file(name);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

/// A service on one board, "bench", read at the real pace; it can be killed and started again.
struct BenchService {
    explicit BenchService(const QByteArray& boardLines, const QByteArray& stateLines = {},
                          const QByteArray& policy = "off")
        : board(clock, QStringLiteral(QUENVOR_BOARD_PATH))
    {
        clock.start();
        QVERIFY(waitUntil([&] { return bool(!board.lines.isEmpty()); }));
        const QByteArray port = "/dev/" + board.lines.takeFirst().text;
        config = dir.filePath(QStringLiteral("quenvord.conf"));
        QVERIFY(writeConfig(config, "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n" +
                                        stateLines + "[board.bench]\nport = " + port +
                                        "\non-connect = " + policy + "\n" + boardLines));
        start();
    }
    void start()
    {
        service = std::make_unique<ServiceProcess>(config);
        QVERIFY2(!service->waitForUrl().isEmpty(), service->log.constData());
    }
    /// As a power cut or the OOM killer would: no chance to save anything more.
    void kill9()
    {
        ::kill(pid_t(service->process.processId()), SIGKILL);
        QVERIFY(service->process.waitForFinished(10000));
        service.reset();
    }
    Exchange call(const QByteArray& method, const QString& path, const QByteArray& body = {})
    {
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!body.isEmpty())
            headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
        return send(manager, method, QUrl(service->url + QStringLiteral("/api/v1/boards/bench") + path),
                    body, headers);
    }
    /// When the line says `text` after `since` ms, if it has. A line of the same millisecond
    /// came before: any answer to what follows takes the line a few ms at the real pace.
    [[nodiscard]] std::optional<qint64> after(const QByteArray& text, qint64 since) const
    {
        for (const BoardLine& line : board.lines) {
            if (line.text == text && line.atMs > since)
                return line.atMs;
        }
        return std::nullopt;
    }

    QElapsedTimer clock;
    ScriptBoard board;
    QTemporaryDir dir;
    QString config;
    std::unique_ptr<ServiceProcess> service;
    QNetworkAccessManager manager;
};

} // namespace

/// quenvord as a process on a board read at the real pace of the line.
class ServiceLineTest : public QObject {
    Q_OBJECT
private slots:
    void restoreMovesNothingOnABoardThatKeptItsPower();
    void reloadToAnotherPortKeepsPulseAndMaxOn();
    void cycleIsOffThenOnAfterItsTime();
    void interlockGapOnTheLine();
    void restartInACycleEndsOn();
    void leaseLapsesUnlessRenewed();
    void killedInALeaseRestartsOff();
    void historyKeepsEveryAcknowledgedChange();
};

void ServiceLineTest::restoreMovesNothingOnABoardThatKeptItsPower()
{
    QElapsedTimer clock;
    clock.start();
    ScriptBoard board(clock, QStringLiteral(QUENVOR_BOARD_PATH));
    QList<BoardLine>& lines = board.lines;
    QVERIFY(waitUntil([&] { return bool(!lines.isEmpty()); }));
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
    QVERIFY(waitUntil([&] { return bool(lines.size() >= 16); }));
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

void ServiceLineTest::reloadToAnotherPortKeepsPulseAndMaxOn()
{
    QElapsedTimer clock;
    clock.start();
    ScriptBoard before(clock, QStringLiteral(QUENVOR_BOARD_PATH));
    ScriptBoard after(clock, QStringLiteral(QUENVOR_BOARD_PATH));
    QVERIFY(waitUntil([&] { return bool(!before.lines.isEmpty() && !after.lines.isEmpty()); }));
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
    QVERIFY(waitUntil([&] { return bool(before.when("relay 5 on")); }));

    // Moved to another port while both run: the new line has the relays back, and the pulse
    // and the max-on end there when they were due.
    QVERIFY(writeConfig(config, configFor(second)));
    ::kill(pid_t(service.process.processId()), SIGHUP);
    QTRY_VERIFY2_WITH_TIMEOUT(service.log.contains("configuration reloaded"),
                              service.log.constData(), 10000);
    QVERIFY(waitUntil([&] { return bool(after.when("relay 5 off") && after.when("relay 7 off")); }));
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

void ServiceLineTest::cycleIsOffThenOnAfterItsTime()
{
    BenchService bench("cycle-default = 400ms\n");
    QVERIFY(!QTest::currentTestFailed());
    QCOMPARE(bench.call("PUT", QStringLiteral("/relays/2"), "{\"on\":true}").status, 200);
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 2 on", 0)); }));
    // A busy machine may be late now and then; a wrong wait is wrong every time, and an early
    // "on" never happens.
    QList<qint64> offTimes;
    bool withinTolerance = false;
    for (const auto& [body, ms] : {std::pair<QByteArray, qint64>{"{\"ms\":1000}", 1000},
                                   {QByteArray(), 400}, {"{\"ms\":700}", 700}}) {
        const qint64 since = bench.clock.elapsed();
        const Exchange cycle = bench.call("POST", QStringLiteral("/relays/2/cycle"), body);
        QVERIFY2(cycle.status == 200, cycle.body.constData());
        // The cycle's own off, then the first on after it: an on already repeated on the line
        // (a relay that is on may be told so again) is not the cycle's end.
        const auto onAfterOff = [&]() -> std::optional<std::pair<qint64, qint64>> {
            const QList<BoardLine>& lines = bench.board.lines;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (lines[i].atMs <= since || lines[i].text != "relay 2 off")
                    continue;
                for (qsizetype j = i + 1; j < lines.size(); ++j) {
                    if (lines[j].text == "relay 2 on")
                        return std::pair{lines[i].atMs, lines[j].atMs};
                }
                return std::nullopt;
            }
            return std::nullopt;
        };
        QVERIFY(waitUntil([&] { return bool(onAfterOff()); }));
        const auto [off, on] = *onAfterOff();
        if (const auto early = bench.after("relay 2 on", since); early && *early < off)
            qInfo("relay 2 on again %lld ms before the cycle's off", off - *early);
        const qint64 took = on - off;
        offTimes << took;
        QVERIFY2(took >= ms - 20, qPrintable(QString::number(took)));
        QVERIFY2(took < ms + 500, qPrintable(QString::number(took)));
        withinTolerance = withinTolerance || took <= ms + 20;
    }
    qInfo("cycles of 1000, 400 (the default) and 700 ms: off for %lld, %lld and %lld ms",
          offTimes[0], offTimes[1], offTimes[2]);
    QVERIFY(withinTolerance);
}

void ServiceLineTest::interlockGapOnTheLine()
{
    BenchService bench("interlock.motor = 3,4\ninterlock-gap.motor = 200ms\n");
    QVERIFY(!QTest::currentTestFailed());
    QCOMPARE(bench.call("PUT", QStringLiteral("/relays/3"), "{\"on\":true}").status, 200);
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 3 on", 0)); }));

    // Reversals: the one going off, then at least the gap, then the other on. Times are read
    // from the board's output, so one of them may come a little late now and then; the
    // median of a few is the gap itself.
    QList<qint64> gaps;
    qint64 since = 0;
    for (int round = 0; round < 5; ++round) { // ending with 4 on
        const int on = round % 2 == 0 ? 4 : 3;
        const int off = 7 - on;
        since = bench.clock.elapsed();
        QCOMPARE(bench.call("PUT", QStringLiteral("/relays/%1").arg(on), "{\"on\":true}").status,
                 200);
        const QByteArray onLine = "relay " + QByteArray::number(on) + " on";
        const QByteArray offLine = "relay " + QByteArray::number(off) + " off";
        QVERIFY(waitUntil([&] { return bool(bench.after(onLine, since)); }));
        QVERIFY(bench.after(offLine, since));
        const qint64 gap = *bench.after(onLine, since) - *bench.after(offLine, since);
        QVERIFY2(gap >= 200 - 20 && gap < 700, qPrintable(QString::number(gap)));
        gaps << gap;
    }
    std::sort(gaps.begin(), gaps.end());
    qInfo("interlock gap of 200 ms: the on %lld to %lld ms after the other's off, median %lld",
          gaps.first(), gaps.last(), gaps[2]);
    QVERIFY2(gaps[2] >= 200, qPrintable(QString::number(gaps[2])));

    // Back again inside the gap: the "on" of 3 that waited never reaches the line, and 4 comes
    // on again only after a gap of its own.
    since = bench.clock.elapsed();
    QCOMPARE(bench.call("PUT", QStringLiteral("/relays/3"), "{\"on\":true}").status, 200);
    QCOMPARE(bench.call("PUT", QStringLiteral("/relays/4"), "{\"on\":true}").status, 200);
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 4 on", since)); }));
    QTest::qWait(300);
    QVERIFY2(!bench.after("relay 3 on", since), "a reversal inside the gap reached the line");
    std::array<bool, 16> relays{};
    relays[3] = true;
    for (const BoardLine& line : std::as_const(bench.board.lines)) {
        if (line.atMs >= since) {
            play(relays, line.text);
            QVERIFY2(!(relays[2] && relays[3]), line.text.constData());
        }
    }
    QVERIFY(relays[3] && !relays[2]);
}

void ServiceLineTest::restartInACycleEndsOn()
{
    BenchService bench({});
    QVERIFY(!QTest::currentTestFailed());
    const qint64 since = bench.clock.elapsed();
    QCOMPARE(bench.call("POST", QStringLiteral("/relays/6/cycle"), "{\"ms\":1500}").status, 200);
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 6 off", since)); }));
    bench.kill9();
    bench.start();
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 6 on", since)); }));
    const qint64 took = *bench.after("relay 6 on", since) - *bench.after("relay 6 off", since);
    qInfo("a 1500 ms cycle cut by kill -9 and a restart: on %lld ms after the off", took);
    QVERIFY2(took >= 1500 - 20, qPrintable(QString::number(took)));
    QVERIFY(bench.call("GET", QStringLiteral("/relays/6")).body.contains("\"on\":true"));
}

void ServiceLineTest::leaseLapsesUnlessRenewed()
{
    BenchService bench({});
    QVERIFY(!QTest::currentTestFailed());
    qint64 since = bench.clock.elapsed();
    const QByteArray lease = "{\"on\":true,\"lease_ms\":2000}";
    QCOMPARE(bench.call("PUT", QStringLiteral("/relays/8"), lease).status, 200);
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 8 off", since)); }));
    const qint64 lapsed = *bench.after("relay 8 off", since) - *bench.after("relay 8 on", since);
    qInfo("a 2000 ms lease, not renewed: off %lld ms after the on", lapsed);
    QVERIFY2(lapsed >= 2000 - 20 && lapsed <= 2300, qPrintable(QString::number(lapsed)));

    // Renewed every 0.5 s for 5 s, it never goes off; after the last renewal it lapses.
    since = bench.clock.elapsed();
    for (int i = 0; i < 10; ++i) {
        QCOMPARE(bench.call("PUT", QStringLiteral("/relays/8"), lease).status, 200);
        QTest::qWait(500);
    }
    QVERIFY(!bench.after("relay 8 off", since));
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 8 off", since)); }));
    const Exchange relay = bench.call("GET", QStringLiteral("/relays/8"));
    QVERIFY2(relay.body.contains("\"source\":\"lease\""), relay.body.constData());
}

void ServiceLineTest::killedInALeaseRestartsOff()
{
    // Restored as saved: a lease cut short is saved as off, the rest as they were.
    BenchService bench({}, {}, "restore");
    QVERIFY(!QTest::currentTestFailed());
    const qint64 since = bench.clock.elapsed();
    QCOMPARE(bench.call("PUT", QStringLiteral("/relays/9"), "{\"on\":true,\"lease_ms\":60000}")
                 .status,
             200);
    QCOMPARE(bench.call("PUT", QStringLiteral("/relays/10"), "{\"on\":true}").status, 200);
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 10 on", since)); }));
    bench.kill9();
    const qint64 restart = bench.clock.elapsed();
    bench.start();
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 9 off", restart)); }));
    QVERIFY(!bench.after("relay 9 on", restart));
    QVERIFY(waitUntil([&] { return bool(bench.after("relay 10 on", restart)); }));
}

void ServiceLineTest::historyKeepsEveryAcknowledgedChange()
{
    BenchService bench({}, "history = 50\n");
    QVERIFY(!QTest::currentTestFailed());
    // 80 acknowledged changes, then kill -9 at once.
    QList<std::pair<int, bool>> acknowledged;
    for (int i = 0; i < 80; ++i) {
        const int relay = 1 + i % 4;
        const bool on = (i / 4) % 2 == 0;
        const Exchange exchange =
            bench.call("PUT", QStringLiteral("/relays/%1").arg(relay),
                       on ? QByteArray("{\"on\":true}") : QByteArray("{\"on\":false}"));
        QCOMPARE(exchange.status, 200);
        acknowledged.append({relay, on});
    }
    bench.kill9();
    bench.start();
    const Exchange history = bench.call("GET", QStringLiteral("/history?limit=1000"));
    QVERIFY2(history.status == 200, history.body.constData());
    const QJsonArray entries =
        QJsonDocument::fromJson(history.body).object().value(QStringLiteral("history")).toArray();
    // The bound holds, and what it keeps is the newest, newest first.
    QCOMPARE(entries.size(), 50);
    for (int i = 0; i < 50; ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        const auto& [relay, on] = acknowledged.at(acknowledged.size() - 1 - i);
        const QString where = QStringLiteral("entry %1: %2")
                                  .arg(i)
                                  .arg(QString::fromUtf8(QJsonDocument(entry).toJson(
                                      QJsonDocument::Compact)));
        QVERIFY2(entry.value(QStringLiteral("relay")).toInt() == relay, qPrintable(where));
        QVERIFY2(entry.value(QStringLiteral("to")).toBool() == on, qPrintable(where));
        QVERIFY2(entry.value(QStringLiteral("source")).toString() == QLatin1String("http"),
                 qPrintable(where));
        QVERIFY2(entry.value(QStringLiteral("client")).toString() == QLatin1String("127.0.0.1"),
                 qPrintable(where));
    }
}

QTEST_GUILESS_MAIN(ServiceLineTest)
#include "tst_serviceline.moc"
