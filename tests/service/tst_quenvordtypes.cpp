#include "../tools/BoardProcess.h"
#include "ServiceProcess.h"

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
};

QTEST_MAIN(QuenvordTypesTest)
#include "tst_quenvordtypes.moc"
