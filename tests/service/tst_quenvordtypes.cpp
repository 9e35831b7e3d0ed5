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
        QTest::newRow("lcus of 8") << "lcus" << 8 << QByteArray("relays = 8\n");
        QTest::newRow("kmtronic") << "kmtronic" << 8 << QByteArray();
        QTest::newRow("numato") << "numato" << 16 << QByteArray();
        QTest::newRow("numato of 32")
            << "numato" << 32 << QByteArray("relays = 32\nlabel.32 = last\n");
        QTest::newRow("modbus-rtu") << "modbus-rtu" << 8 << QByteArray("address = 5\n");
    }

    // Switching, a pattern and all on and off reach the board in its own frames; the board lists
    // its own relays, and one it does not have is refused with its count.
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
        const QJsonArray listed =
            QJsonDocument::fromJson(api("GET", "", {}).body).object().value(u"relays").toArray();
        QCOMPARE(listed.size(), relays);
        QCOMPARE(listed.last().toObject().value(u"relay").toInt(), relays);
        QCOMPARE(api("PUT", "/relays/2", R"({"on":true})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0b111u);
        QCOMPARE(api("PUT", "/relays", R"({"on":[2],"off":[1,3]})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0b010u);
        QCOMPARE(api("POST", "/all", R"({"on":true})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), all);
        QCOMPARE(api("POST", "/all", R"({"on":false})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0u);

        // The last relay is the board's own; the next one, and 0, are not.
        QCOMPARE(api("PUT", QStringLiteral("/relays/%1").arg(relays), R"({"on":true})").status,
                 200);
        QTRY_COMPARE(stateShown(board.Shown()), 1u << (relays - 1));
        const QByteArray refusal = QStringLiteral("relay must be 1 to %1").arg(relays).toUtf8();
        for (const int beyond : {relays + 1, 0}) {
            const Exchange put =
                api("PUT", QStringLiteral("/relays/%1").arg(beyond), R"({"on":true})");
            QCOMPARE(put.status, 400);
            QVERIFY2(put.body.contains(refusal), put.body.constData());
        }
        const Exchange pattern =
            api("PUT", "/relays", QStringLiteral(R"({"on":[%1]})").arg(relays + 1).toUtf8());
        QCOMPARE(pattern.status, 400);
        QVERIFY2(pattern.body.contains(refusal), pattern.body.constData());
        const Exchange history =
            api("GET", QStringLiteral("/history?relay=%1").arg(relays + 1), {});
        QCOMPARE(history.status, 400);
        QVERIFY2(history.body.contains(refusal), history.body.constData());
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
};

QTEST_MAIN(QuenvordTypesTest)
#include "tst_quenvordtypes.moc"
