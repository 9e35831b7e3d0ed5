#include "CtlArguments.h"

#include <QTest>

using namespace quenvor;
using namespace quenvor::ctl;

namespace {

// "on 3, off 3, all-on, pulse 2 500": the actions as they would be typed.
QString Spelled(const std::vector<CtlAction>& actions)
{
    QStringList words;
    for (const CtlAction& action : actions) {
        switch (action.kind) {
        case ActionKind::On:
            words << QStringLiteral("on %1").arg(action.relay);
            break;
        case ActionKind::Off:
            words << QStringLiteral("off %1").arg(action.relay);
            break;
        case ActionKind::AllOn:
            words << QStringLiteral("all-on");
            break;
        case ActionKind::AllOff:
            words << QStringLiteral("all-off");
            break;
        case ActionKind::Pulse:
            words << QStringLiteral("pulse %1 %2").arg(action.relay).arg(action.hold.count());
            break;
        case ActionKind::Cycle:
            words << QStringLiteral("cycle %1 %2").arg(action.relay).arg(action.hold.count());
            break;
        }
    }
    return words.join(QStringLiteral(", "));
}

} // namespace

class CtlArgumentsTest : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<CtlMode>("mode");
        QTest::addColumn<QByteArray>("port");
        QTest::addColumn<bool>("verbose");
        QTest::addColumn<QString>("actions");
        QTest::addColumn<QString>("error");

        const auto good = [](const char* name, QStringList arguments, QByteArray port, bool verbose,
                             QString actions) {
            QTest::newRow(name) << arguments << CtlMode::Send << port << verbose << actions
                                << QString();
        };
        good("one action, COM1 by default", {"on", "3"}, "COM1", false, "on 3");
        good("several in order", {"-p", "pts/4", "on", "3", "off", "3", "all-on"}, "pts/4", false,
             "on 3, off 3, all-on");
        good("options after the actions", {"all-off", "-v", "--port", "cOM1"}, "cOM1", true,
             "all-off");
        good("long option with =", {"--port=/dev/ttyUSB0", "pulse", "2", "500"}, "/dev/ttyUSB0",
             false, "pulse 2 500");
        good("cycle between others", {"on", "1", "cycle", "2", "2000", "off", "1"}, "COM1", false,
             "on 1, cycle 2 2000, off 1");
        good("compacted short options", {"-vp", "ttyUSB0", "on", "16"}, "ttyUSB0", true, "on 16");
        good("leading zero", {"off", "09"}, "COM1", false, "off 9");
        good("a device path of any length",
             {"-p", "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0", "on", "1"},
             "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0", false, "on 1");

        const auto mode = [](const char* name, QStringList arguments, CtlMode expected) {
            QTest::newRow(name) << arguments << expected << QByteArray("COM1") << false << QString()
                                << QString();
        };
        mode("list", {"list"}, CtlMode::List);
        mode("help", {"--help"}, CtlMode::Help);
        mode("help wins over actions", {"on", "3", "-h"}, CtlMode::Help);
        mode("version", {"--version"}, CtlMode::Version);

        const auto bad = [](const char* name, QStringList arguments, QString error) {
            QTest::newRow(name) << arguments << CtlMode::BadUsage << QByteArray() << false
                                << QString() << error;
        };
        bad("nothing to do", {}, "no action given");
        bad("on without a relay", {"on"}, "on needs a relay number");
        bad("relay 0", {"on", "0"}, "relay must be 1 to 16");
        bad("relay 17", {"off", "17"}, "relay must be 1 to 16");
        bad("relay not a number", {"on", "three"}, "relay must be 1 to 16");
        bad("relay with a sign", {"on", "+3"}, "relay must be 1 to 16");
        bad("negative relay", {"on", "-1"}, "relay must be 1 to 16");
        bad("negative pulse", {"pulse", "3", "-5"}, "milliseconds must be positive");
        bad("zero-length pulse", {"pulse", "1", "0"}, "milliseconds must be positive");
        bad("wait without seconds", {"--wait", "soon", "on", "1"},
            "--wait takes a whole number of seconds, not \"soon\"");
        bad("negative wait", {"--wait", "-2", "on", "1"},
            "--wait takes a whole number of seconds, not \"-2\"");
        bad("pulse without a time", {"pulse", "3"}, "pulse needs a time in milliseconds");
        bad("cycle without a time", {"cycle", "3"}, "cycle needs a time in milliseconds");
        bad("zero-length cycle", {"cycle", "3", "0"}, "milliseconds must be positive");
        bad("pulse with a bad time", {"pulse", "3", "1.5"}, "not a time in milliseconds: \"1.5\"");
        bad("pulse time too large", {"pulse", "3", "1234567890"},
            "not a time in milliseconds: \"1234567890\"");
        bad("unknown action", {"toggle", "3"}, "unknown action \"toggle\"");
        bad("action names are lower case", {"ALL-ON"}, "unknown action \"ALL-ON\"");
        bad("list with actions", {"on", "3", "list"}, "list takes no actions with it");
        bad("unknown option", {"--baud", "9600", "on", "1"}, "Unknown option 'baud'.");
        bad("port without a value", {"on", "1", "-p"}, "Missing value after '-p'.");
        bad("empty port", {"-p", "", "on", "1"}, "the port name is empty");
    }

    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(CtlMode, mode);
        QFETCH(QByteArray, port);
        QFETCH(bool, verbose);
        QFETCH(QString, actions);
        QFETCH(QString, error);

        CtlArguments parser;
        const CtlRequest request = parser.Parse(QStringList{"quenvorctl"} + arguments);
        QCOMPARE(request.error, error);
        QCOMPARE(request.mode, mode);
        if (mode == CtlMode::BadUsage)
            return;
        QCOMPARE(request.port, port);
        QCOMPARE(request.verbose, verbose);
        QCOMPARE(Spelled(request.actions), actions);
    }

    void durations_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms"); // -1: refused
        QTest::newRow("seconds") << "30s" << qint64(30000);
        QTest::newRow("milliseconds") << "1500ms" << qint64(1500);
        QTest::newRow("minutes") << "5m" << qint64(300000);
        QTest::newRow("hours") << "2h" << qint64(7200000);
        QTest::newRow("no unit") << "30" << qint64(-1);
        QTest::newRow("unit only") << "s" << qint64(-1);
        QTest::newRow("space") << "30 s" << qint64(-1);
        QTest::newRow("sign") << "-3s" << qint64(-1);
        QTest::newRow("fraction") << "1.5s" << qint64(-1);
        QTest::newRow("unknown unit") << "3d" << qint64(-1);
    }

    void durations()
    {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        const std::optional<std::chrono::milliseconds> read = ReadDuration(text);
        QCOMPARE(read ? qint64(read->count()) : qint64(-1), ms);
    }

    void listNamesEachPortInComOrder()
    {
        SerialPortEntry usb;
        usb.device = QStringLiteral("/dev/ttyUSB0");
        usb.description = QStringLiteral("FT232R USB UART");
        usb.serialNumber = QStringLiteral("A50285BI");
        usb.vendorId = 0x0403;
        usb.productId = 0x6001;
        SerialPortEntry plain;
        plain.device = QStringLiteral("/dev/ttyS0");

        QCOMPARE(
            PortListLines({usb, plain}),
            (QStringList{"COM1  /dev/ttyUSB0, FT232R USB UART (USB 0403:6001), serial A50285BI",
                         "COM2  /dev/ttyS0"}));
        QCOMPARE(PortListLines({}), QStringList());
    }
};

QTEST_GUILESS_MAIN(CtlArgumentsTest)
#include "tst_ctlarguments.moc"
