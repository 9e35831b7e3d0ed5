#include "../tools/BoardProcess.h"
#include "ServiceProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace quenvor::testing;

namespace {

// The relays as the board shows them, from its --script lines.
quint32 stateShown(const QStringList& lines)
{
    static const QRegularExpression relay(
        QStringLiteral("^(?:address \\d+: )?relay (\\d+) (on|off)$"));
    static const QRegularExpression pattern(QStringLiteral("^all relays to ([0-9a-fA-F]+)$"));
    quint32 state = 0;
    for (const QString& line : lines) {
        if (const auto match = relay.match(line); match.hasMatch()) {
            const quint32 bit = 1u << (match.captured(1).toInt() - 1);
            state = match.captured(2) == u"on" ? state | bit : state & ~bit;
        } else if (const auto all = pattern.match(line); all.hasMatch()) {
            state = all.captured(1).toUInt(nullptr, 16);
        }
    }
    return state;
}

// What the board at `address` was told, from the lines of several boards on one line.
QStringList shownAt(const QStringList& lines, int address)
{
    const QString prefix = QStringLiteral("address %1: ").arg(address);
    QStringList at;
    for (const QString& line : lines) {
        if (line.startsWith(prefix))
            at << line.mid(prefix.size());
    }
    return at;
}

} // namespace

class QuenvordTypesTest : public QObject {
    Q_OBJECT
private slots:
    void drivesEachSerialType_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("relays");
        QTest::addColumn<QByteArray>("keys");
        QTest::newRow("lcus") << "lcus" << 4 << QByteArray("relays = 4\n");
        QTest::newRow("kmtronic") << "kmtronic" << 8 << QByteArray();
        QTest::newRow("numato") << "numato" << 16 << QByteArray();
        QTest::newRow("modbus-rtu") << "modbus-rtu" << 8 << QByteArray("address = 5\n");
    }

    // Switching, a pattern and all on and off reach the board in its own frames; a relay it
    // does not have is refused with its count.
    void drivesEachSerialType()
    {
        QFETCH(QString, type);
        QFETCH(int, relays);
        QFETCH(QByteArray, keys);
        QStringList arguments{"--script", "--type", type, "--relays", QString::number(relays)};
        if (type == u"modbus-rtu")
            arguments << "--address"
                      << "5";
        BoardProcess board(arguments);
        QTRY_VERIFY(!board.PortName().isEmpty());

        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = "
            "/dev/" +
            board.PortName() + "\ntype = " + type.toLatin1() + "\n" + keys +
            "on-connect = off\non-connect.1 = on\non-connect.3 = on\n");
        file.close();
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        const quint32 all = relays >= 32 ? 0xFFFFFFFFu : (1u << relays) - 1;
        // The connect's policy: relays 1 and 3 on, the others off.
        QTRY_COMPARE(stateShown(board.Shown()), 0b101u);
        QVERIFY2(board.Shown().filter("warning").isEmpty(), qPrintable(board.Shown().join('\n')));

        QNetworkAccessManager manager;
        const auto api = [&](const QByteArray& method, const QString& path,
                             const QByteArray& body) {
            return send(manager, method, QUrl(service.url + "/api/v1/boards/bench" + path), body,
                        {{"Content-Type", "application/json"}});
        };
        QCOMPARE(api("PUT", "/relays/2", R"({"on":true})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0b111u);
        QCOMPARE(api("PUT", "/relays", R"({"on":[2],"off":[1,3]})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0b010u);
        QCOMPARE(api("POST", "/all", R"({"on":true})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), all);
        QCOMPARE(api("POST", "/all", R"({"on":false})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0u);

        const Exchange beyond =
            api("PUT", QStringLiteral("/relays/%1").arg(relays + 1), R"({"on":true})");
        if (relays < 16) {
            QCOMPARE(beyond.status, 400);
            QVERIFY2(
                beyond.body.contains(QStringLiteral("relay must be 1 to %1").arg(relays).toUtf8()),
                beyond.body.constData());
        }
        QVERIFY2(board.Shown().filter("warning").isEmpty(), qPrintable(board.Shown().join('\n')));
    }

    void readsTheBoardAtConnect_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("keys");
        QTest::newRow("kmtronic") << "kmtronic" << QStringList{} << QByteArray();
        QTest::newRow("numato") << "numato" << QStringList{} << QByteArray();
        QTest::newRow("modbus-rtu")
            << "modbus-rtu" << QStringList{"--address", "5"} << QByteArray("address = 5\n");
    }

    // A board that does not answer at connect is lost with the reason, and taken once it
    // answers; its relays are then known as it says, and "leave" sends nothing. Polls see a
    // change made at the board, and a board that stops answering.
    void readsTheBoardAtConnect()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, keys);
        BoardProcess board(QStringList{"--script", "--type", type} + arguments);
        QTRY_VERIFY(!board.PortName().isEmpty());
        board.process.write("on 3\nsilent\n");
        QTRY_COMPARE(board.Shown(),
                     (QStringList{"relay 3 on at the board", "silent at the board"}));

        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = "
            "/dev/" +
            board.PortName() + "\ntype = " + type.toLatin1() + "\n" + keys +
            "on-connect = leave\non-connect.5 = off\npoll = 300ms\n");
        file.close();
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        const auto boardJson = [&] {
            return QJsonDocument::fromJson(
                       send(manager, "GET", QUrl(service.url + "/api/v1/boards/bench")).body)
                .object();
        };
        QTRY_VERIFY_WITH_TIMEOUT(
            boardJson().value("reason").toString().startsWith("no answer from the board"), 10000);
        QCOMPARE(boardJson().value("link").toString(), QStringLiteral("lost"));

        board.process.write("answer\n");
        QTRY_COMPARE_WITH_TIMEOUT(boardJson().value("link").toString(), QStringLiteral("open"),
                                  20000);
        const QJsonArray relays = boardJson().value("relays").toArray();
        QCOMPARE(relays.at(2).toObject().value("on").toBool(), true);
        QCOMPARE(relays.at(2).toObject().value("known").toBool(), true);
        QCOMPARE(relays.at(0).toObject().value("on").toBool(), false);
        QCOMPARE(relays.at(0).toObject().value("known").toBool(), true);
        // Relay 5 was read off already: nothing to send.
        QVERIFY2(board.Shown().filter(QRegularExpression("^(address 5: )?relay|^all")).size() == 1,
                 qPrintable(board.Shown().join('\n')));

        // A change at the board is seen within a poll, recorded as the board's, and not fought.
        board.process.write("on 7\n");
        const auto relay7 = [&] { return boardJson().value("relays").toArray().at(6).toObject(); };
        QTRY_VERIFY_WITH_TIMEOUT(relay7().value("on").toBool(), 5000);
        QCOMPARE(relay7().value("source").toString(), QStringLiteral("board"));
        // A board that stops answering is lost with the reason, and back once it answers.
        board.process.write("silent\n");
        QTRY_VERIFY_WITH_TIMEOUT(
            boardJson().value("reason").toString().startsWith("no answer from the board"), 10000);
        QCOMPARE(boardJson().value("link").toString(), QStringLiteral("lost"));
        board.process.write("answer\n");
        QTRY_COMPARE_WITH_TIMEOUT(boardJson().value("link").toString(), QStringLiteral("open"),
                                  20000);
        QVERIFY2(board.Shown().filter(QRegularExpression("^(address 5: )?relay|^all")).size() == 2,
                 qPrintable(board.Shown().join('\n')));
    }

    void confirmsEachCommand_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("keys");
        QTest::newRow("numato") << "numato" << QStringList{} << QByteArray();
        QTest::newRow("modbus-rtu")
            << "modbus-rtu" << QStringList{"--address", "5"} << QByteArray("address = 5\n");
    }

    // A command the board does not confirm (asked twice) loses the link with the reason; once
    // the board answers again, the restore puts the relay where it was asked to be.
    void confirmsEachCommand()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, keys);
        BoardProcess board(QStringList{"--script", "--type", type} + arguments);
        QTRY_VERIFY(!board.PortName().isEmpty());
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = "
            "/dev/" +
            board.PortName() + "\ntype = " + type.toLatin1() + "\n" + keys + "poll = off\n");
        file.close();
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        const auto boardJson = [&] {
            return QJsonDocument::fromJson(
                       send(manager, "GET", QUrl(service.url + "/api/v1/boards/bench")).body)
                .object();
        };
        QTRY_COMPARE_WITH_TIMEOUT(boardJson().value("link").toString(), QStringLiteral("open"),
                                  10000);

        board.process.write("silent\n");
        QTRY_VERIFY(board.Shown().contains("silent at the board"));
        QCOMPARE(send(manager, "PUT", QUrl(service.url + "/api/v1/boards/bench/relays/1"),
                      R"({"on":true})", {{"Content-Type", "application/json"}})
                     .status,
                 200);
        QTRY_VERIFY_WITH_TIMEOUT(
            boardJson().value("reason").toString().startsWith("no answer from the board"), 10000);
        QCOMPARE(boardJson().value("link").toString(), QStringLiteral("lost"));
        // The command, then once again, before the link was given up.
        QVERIFY(board.Shown().filter("bytes ignored").size() >= 2);

        board.process.write("answer\n");
        QTRY_COMPARE_WITH_TIMEOUT(boardJson().value("link").toString(), QStringLiteral("open"),
                                  20000);
        const QString on = type == u"modbus-rtu" ? QStringLiteral("address 5: relay 1 on")
                                                 : QStringLiteral("relay 1 on");
        QTRY_VERIFY(board.Shown().contains(on));
    }

    // Two Modbus boards on one line: commands to both, interleaved, reach each in order and
    // whole (the board checks every frame's CRC, whatever its address); one that stops
    // answering is lost alone, and the other is still driven meanwhile.
    void twoModbusBoardsShareALine()
    {
        BoardProcess board(
            {"--script", "--type", "modbus-rtu", "--address", "1", "--address", "2"});
        QTRY_VERIFY(!board.PortName().isEmpty());
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray port = "/dev/" + board.PortName();
        file.write("[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n"
                   "[board.one]\nport = " +
                   port +
                   "\ntype = modbus-rtu\naddress = 1\non-connect = leave\npoll = 200ms\n"
                   "[board.two]\nport = " +
                   port + "\ntype = modbus-rtu\naddress = 2\non-connect = leave\npoll = 200ms\n");
        file.close();
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        const auto boardJson = [&](const QString& name) {
            return QJsonDocument::fromJson(
                       send(manager, "GET", QUrl(service.url + "/api/v1/boards/" + name)).body)
                .object();
        };
        const auto put = [&](const QString& name, const QString& path, const QByteArray& body) {
            return send(manager, "PUT", QUrl(service.url + "/api/v1/boards/" + name + path), body,
                        {{"Content-Type", "application/json"}})
                .status;
        };
        for (const QString name : {"one", "two"})
            QTRY_VERIFY2_WITH_TIMEOUT(boardJson(name).value("link").toString() == u"open",
                                      qPrintable(boardJson(name).value("reason").toString() +
                                                 QString::fromLocal8Bit(service.log)),
                                      10000);

        QStringList toOne, toTwo;
        for (int relay = 1; relay <= 4; ++relay) {
            QCOMPARE(put("one", QStringLiteral("/relays/%1").arg(relay), R"({"on":true})"), 200);
            toOne << QStringLiteral("relay %1 on").arg(relay);
            QCOMPARE(put("two", QStringLiteral("/relays/%1").arg(5 - relay), R"({"on":true})"),
                     200);
            toTwo << QStringLiteral("relay %1 on").arg(5 - relay);
        }
        // A pattern replaces what still waits for its board: it goes once the "on"s are there.
        QTRY_COMPARE_WITH_TIMEOUT(shownAt(board.Shown(), 2), toTwo, 10000);
        QCOMPARE(put("two", "/relays", R"({"on":[6],"off":[1,2,3,4]})"), 200);
        toTwo << "relay 1 off"
              << "relay 2 off"
              << "relay 3 off"
              << "relay 4 off"
              << "relay 6 on";
        QCOMPARE(put("one", "/relays/2", R"({"on":false})"), 200);
        toOne << "relay 2 off";
        QTRY_COMPARE_WITH_TIMEOUT(shownAt(board.Shown(), 1), toOne, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(shownAt(board.Shown(), 2), toTwo, 10000);
        QVERIFY2(board.Shown().filter("warning").isEmpty(), qPrintable(board.Shown().join('\n')));

        // The board at address 2 stops answering: it alone is lost, the other still works.
        board.process.write("silent 2\n");
        QTRY_VERIFY(board.Shown().contains("address 2 silent at the board"));
        QTRY_COMPARE_WITH_TIMEOUT(boardJson("two").value("reason").toString(),
                                  "no answer from the board at address 2", 10000);
        QCOMPARE(boardJson("two").value("link").toString(), QStringLiteral("lost"));
        QCOMPARE(boardJson("one").value("link").toString(), QStringLiteral("open"));
        for (int relay = 5; relay <= 8; ++relay) {
            QCOMPARE(put("one", QStringLiteral("/relays/%1").arg(relay), R"({"on":true})"), 200);
            toOne << QStringLiteral("relay %1 on").arg(relay);
        }
        QTRY_COMPARE_WITH_TIMEOUT(shownAt(board.Shown(), 1), toOne, 10000);
        QCOMPARE(boardJson("one").value("link").toString(), QStringLiteral("open"));
        QCOMPARE(boardJson("one").value("reason").toString(), QString());
        // Back when it answers, read as it was left ("leave"): nothing sent to it meanwhile.
        board.process.write("answer 2\n");
        QTRY_COMPARE_WITH_TIMEOUT(boardJson("two").value("link").toString(), "open", 20000);
        QCOMPARE(shownAt(board.Shown(), 2).filter(QRegularExpression("^relay")), toTwo);
        QCOMPARE(boardJson("one").value("link").toString(), QStringLiteral("open"));
        QVERIFY2(board.Shown().filter("warning").isEmpty(), qPrintable(board.Shown().join('\n')));
    }
};

QTEST_MAIN(QuenvordTypesTest)
#include "tst_quenvordtypes.moc"
