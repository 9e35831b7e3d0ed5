#include "../tools/BoardProcess.h"
#include "ServiceProcess.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

using namespace quenvor::testing;

namespace {

// The relays as the board shows them, from its --script lines; presses at the board included.
quint32 stateShown(const QStringList& lines)
{
    static const QRegularExpression relay(QStringLiteral("^relay (\\d+) (on|off)"));
    static const QRegularExpression all(QStringLiteral("^all relays to ([0-9a-f]+)$"));
    quint32 state = 0;
    for (const QString& line : lines) {
        if (const auto match = relay.match(line); match.hasMatch()) {
            const quint32 bit = 1u << (match.captured(1).toInt() - 1);
            state = match.captured(2) == u"on" ? state | bit : state & ~bit;
        } else if (const auto match = all.match(line); match.hasMatch()) {
            state = match.captured(1).toUInt(nullptr, 16);
        }
    }
    return state;
}

} // namespace

/// quenvord and a USB HID board played through /dev/uhid: the kernel makes it a hidraw device
/// that hidapi finds by its id, as it would a board on a USB port.
class QuenvordUhidTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!QFileInfo::exists(QStringLiteral("/dev/uhid")) || ::access("/dev/uhid", W_OK) != 0)
            QSKIP("no /dev/uhid here: the USB HID board was not played");
    }

    void drivesTheBoardFoundByItsId()
    {
        BoardProcess board({"--script", "--type", "usb-hid", "--relays", "4", "--id", "QTEST"});
        QTRY_COMPARE_WITH_TIMEOUT(board.PortName(), QByteArray("hid:QTEST"), 10000);

        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.hid]\n"
                   "type = usb-hid\nrelays = 4\nport = hid:QTEST\npoll = 200ms\n"
                   "on-connect = off\non-connect.1 = on\n");
        file.close();
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        const auto api = [&](const QByteArray& method, const QString& path,
                             const QByteArray& body = {}) {
            return send(manager, method, QUrl(service.url + "/api/v1/boards/hid" + path), body,
                        {{"Content-Type", "application/json"}});
        };
        const auto link = [&] {
            return QJsonDocument::fromJson(api("GET", {}).body)
                .object()
                .value(QStringLiteral("link"))
                .toString();
        };
        const auto relayOn = [&](int relay) {
            const QJsonObject body =
                QJsonDocument::fromJson(api("GET", QStringLiteral("/relays/%1").arg(relay)).body)
                    .object();
            return body.value(QStringLiteral("on")).toBool();
        };
        QTRY_COMPARE_WITH_TIMEOUT(link(), QStringLiteral("open"), 10000);
        QTRY_COMPARE(stateShown(board.Shown()), 0b0001u);

        QCOMPARE(api("PUT", "/relays/3", R"({"on":true})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0b0101u);
        QCOMPARE(api("POST", "/all", R"({"on":true})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0b1111u);
        QCOMPARE(api("POST", "/all", R"({"on":false})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0u);

        // A press at the board is read at the next poll, and kept.
        board.process.write("on 2\n");
        QTRY_VERIFY_WITH_TIMEOUT(relayOn(2), 5000);
        QCOMPARE(stateShown(board.Shown()), 0b0010u);

        // Pulled out and plugged in again: lost, then open, read, and the connect's policy
        // sent (relay 1 on, the others off) to what it says.
        ::kill(pid_t(board.process.processId()), SIGUSR1);
        QTRY_VERIFY_WITH_TIMEOUT(board.Shown().contains(QStringLiteral("plugged in")), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(service.log.contains("hid: hid:QTEST lost"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(link(), QStringLiteral("open"), 15000);
        QTRY_COMPARE(stateShown(board.Shown()), 0b0001u);
        QVERIFY(relayOn(1));
        QVERIFY(!relayOn(2));
    }
};

QTEST_GUILESS_MAIN(QuenvordUhidTest)
#include "tst_quenvorduhid.moc"
