#include "Config.h"
#include "TestCertificates.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace quenvor::service;
using namespace quenvor::testing;
using namespace std::chrono_literals;

class ConfigTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void refused_data();
    void refused();
    void fullFile();
    void tlsNotes_data();
    void tlsNotes();
    void expiredCertificateIsTakenAndMarked();
    void durations_data();
    void durations();
    void serviceId();
    void boardTypes();
    void hidPorts_data();
    void hidPorts();

private:
    [[nodiscard]] QByteArray file(const char* name) const
    {
        return QFile::encodeName(files_.filePath(QString::fromLatin1(name)));
    }

    QTemporaryDir files_;
    ConfigDefaults defaults_{files_.filePath(QStringLiteral("state/state.json")), 8417, {}};
};

namespace {
const QByteArray Board = "[board.bench]\nport = /dev/ttyUSB0\n";
const QByteArray Secret = "0123456789abcdef";
} // namespace

void ConfigTest::initTestCase()
{
    QVERIFY(files_.isValid());
    for (const auto& [name, content] :
         {std::pair{"password", QByteArray("hunter2\n")}, std::pair{"empty", QByteArray()},
          std::pair{"ca.pem", QByteArray("-----BEGIN CERTIFICATE-----\n")},
          std::pair{"plain", QByteArray("a file, not a directory\n")}}) {
        QFile out(files_.filePath(QString::fromLatin1(name)));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    const QString problem = makeDatedCertificates(files_.path());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(QDir(files_.path()).mkdir(QStringLiteral("folder")));
}

void ConfigTest::refused_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("problem");

    QTest::newRow("no board") << QByteArray("[http]\n") << 0 << "no board";
    QTest::newRow("unknown section") << QByteArray("[htp]\n") + Board << 1 << "unknown section";
    QTest::newRow("unknown key in a board") << Board + "colour = red\n" << 3 << "unknown key";
    QTest::newRow("unknown key in mqtt") << Board + "[mqtt]\nbroker = mqtt://h\nretain = yes\n"
                                         << 5 << "unknown key \"retain\"";
    QTest::newRow("mqtt without broker") << Board + "[mqtt]\ntopic = q\n" << 3 << "no broker";
    const QByteArray mqtt = Board + "[mqtt]\nbroker = mqtt://broker.lan\n";
    QTest::newRow("broker of another scheme") << Board + "[mqtt]\nbroker = http://broker.lan\n"
                                              << 4 << "mqtt:// or mqtts://";
    QTest::newRow("broker with a password") << Board + "[mqtt]\nbroker = mqtt://me:pw@broker.lan\n"
                                            << 4 << "must not carry a user";
    QTest::newRow("broker port 0") << Board + "[mqtt]\nbroker = mqtt://broker.lan:0\n"
                                   << 4 << "port must be 1 to 65535";
    QTest::newRow("topic with a wildcard") << mqtt + "topic = home/+/relays\n"
                                           << 5 << "cannot start a topic";
    QTest::newRow("topic with an empty level") << mqtt + "topic = home//relays\n"
                                               << 5 << "cannot start a topic";
    QTest::newRow("discovery under $SYS") << mqtt + "discovery = $SYS/ha\n"
                                          << 5 << "cannot start a topic";
    QTest::newRow("missing password file")
        << mqtt + "username = me\npassword-file = /nonexistent/pw\n"
        << 6 << "cannot read the password file";
    QTest::newRow("empty password file")
        << mqtt + "username = me\npassword-file = " + file("empty") + "\n"
        << 6 << "password file " + QString::fromUtf8(file("empty")) + " is empty";
    QTest::newRow("password without username")
        << mqtt + "password-file = " + file("password") + "\n"
        << 5 << "without a username";
    QTest::newRow("tls-ca on a plain broker") << mqtt + "tls-ca = " + file("ca.pem") + "\n"
                                              << 5 << "not mqtts://";
    QTest::newRow("missing tls-ca")
        << Board + "[mqtt]\nbroker = mqtts://broker.lan\ntls-ca = /nonexistent/ca.pem\n"
        << 5 << "cannot read the TLS authority";
    QTest::newRow("bad service-id") << mqtt + "service-id = kitchen/2\n" << 5 << "service-id";
    QTest::newRow("state below a file")
        << "[state]\nfile = " + file("plain") + "/quenvor/state.json\n" + Board << 2
        << "is not a directory";
    QTest::newRow("key outside a section") << "port = x\n" + Board << 1 << "outside any section";
    QTest::newRow("not key = value") << Board + "label.5 Pump\n" << 3 << "KEY = VALUE";
    QTest::newRow("relay 0") << Board + "label.0 = x\n" << 3 << "relay must be 1 to 32, not \"0\"";
    QTest::newRow("relay 17") << Board + "max-on.17 = 1m\n" << 3 << "relay must be 1 to 16";
    QTest::newRow("bad duration") << Board + "max-on.5 = soon\n" << 3 << "not a duration";
    QTest::newRow("bad policy") << Board + "on-connect = maybe\n" << 3 << "restore, off or leave";
    QTest::newRow("interlock of one") << Board + "interlock.a = 3\n" << 3 << "at least two";
    QTest::newRow("relay in two interlocks") << Board + "interlock.a = 3,4\ninterlock.b = 4,5\n"
                                             << 4 << "already in interlock";
    QTest::newRow("repeated key") << Board + "port = /dev/x\n" << 3 << "given twice";
    QTest::newRow("two boards on one port") << Board + "[board.other]\nport = /dev/ttyUSB0\n"
                                            << 4 << "two boards use the port /dev/ttyUSB0";
    QTest::newRow("bad board name") << QByteArray("[board.a/b]\nport = x\n") << 1 << "board name";
    QTest::newRow("exposed without a token")
        << "[http]\nlisten = 127.0.0.1:8417, 0.0.0.0:8417\n" + Board << 2 << "needs a token";
    QTest::newRow("bad loopback trust")
        << "[http]\nloopback = all\n" + Board << 2 << "token, read or control";
    QTest::newRow("bad listen") << "[http]\nlisten = 8417\n" + Board << 2 << "ADDRESS:PORT";
    QTest::newRow("short token") << "[http]\ntoken.me = control:short\n" + Board << 2
                                 << "shorter than 16";
    QTest::newRow("bad scope") << "[http]\ntoken.me = admin:" + Secret + "\n" + Board << 2
                               << "read:SECRET or control:SECRET";
    QTest::newRow("missing token file")
        << "[http]\ntoken-file.me = read:/nonexistent/t\n" + Board << 2 << "cannot read token file";
    QTest::newRow("https without a certificate")
        << "[http]\nlisten = https://127.0.0.1:8418\n" + Board << 2 << "needs tls-cert and tls-key";
    QTest::newRow("idle-timeout of nothing")
        << "[http]\nidle-timeout = 0s\n" + Board << 2 << "1s to 1h";
    QTest::newRow("idle-timeout of a day")
        << "[http]\nidle-timeout = 24h\n" + Board << 2 << "1s to 1h";
    QTest::newRow("on for a whole board") << Board + "on-connect = on\n"
                                          << 3 << "restore, off or leave";
    QTest::newRow("bad relay policy") << Board + "on-connect.4 = up\n"
                                      << 3 << "on, off, restore or leave";
    QTest::newRow("two interlocked relays on at connect")
        << Board + "interlock.m = 3,4\non-connect.3 = on\non-connect.4 = on\n"
        << 0 << "relays 3 and 4 on at connect";
    QTest::newRow("invert neither yes nor no") << Board + "invert.2 = maybe\n" << 3 << "yes or no";
    QTest::newRow("gap of an unknown interlock")
        << Board + "interlock-gap.m = 200ms\ninterlock.n = 3,4\n"
        << 3 << "no interlock named";
    QTest::newRow("gap over a minute") << Board + "interlock.m = 3,4\ninterlock-gap.m = 2m\n"
                                       << 4 << "up to 1m";
    QTest::newRow("cycle-default of a week") << Board + "cycle-default = 48h\n" << 3 << "up to 24h";
    QTest::newRow("broker-lost policy") << Board + "on-broker-lost.2 = on\n" << 3 << "off or leave";
    QTest::newRow("broker-lost-after of nothing") << mqtt + "broker-lost-after = soon\n"
                                                  << 5 << "not a duration";
    QTest::newRow("history too long")
        << "[state]\nhistory = 5000000\n" + Board << 2 << "history is 0 to 100000";
    QTest::newRow("binary") << QByteArray("[board.x]\0port=y\n", 17) << 0 << "not a text file";

    // The https pair, read as the listener reads it.
    const auto tls = [&](const char* certificate, const char* key) {
        return "[http]\ntls-cert = " + file(certificate) + "\ntls-key = " + file(key) + "\n" +
               Board;
    };
    QTest::newRow("missing certificate")
        << tls("none.pem", "good.key") << 2 << "cannot read the TLS certificate";
    QTest::newRow("missing key") << tls("good.pem", "none.key") << 3 << "cannot read the TLS key";
    QTest::newRow("a folder for a certificate")
        << tls("folder", "good.key") << 2 << "cannot read the TLS certificate";
    QTest::newRow("garbage certificate")
        << tls("plain", "good.key") << 2 << "is not a PEM certificate";
    QTest::newRow("a certificate cut short")
        << tls("ca.pem", "good.key") << 2 << "is not a PEM certificate";
    QTest::newRow("empty certificate")
        << tls("empty", "good.key") << 2 << "is not a PEM certificate";
    QTest::newRow("garbage key") << tls("good.pem", "plain") << 3 << "is not a PEM private key";
    QTest::newRow("the certificate for a key")
        << tls("good.pem", "good.pem") << 3 << "is not a PEM private key";
    QTest::newRow("the key of another certificate")
        << tls("good.pem", "other.key") << 3 << "does not belong to the certificate";

    // A board's type and the keys that go with it, each refusal at the line that causes it.
    QTest::newRow("unknown type") << Board + "type = lcus2\n" << 3 << "type must be one of";
    QTest::newRow("usb-hid on a serial port") << Board + "type = usb-hid\n"
                                              << 2 << "port is hid: and the 5-character id";
    QTest::newRow("usb-hid id of 4 characters")
        << QByteArray("[board.bench]\ntype = usb-hid\nport = hid:ABCD\n") << 3
        << "not \"hid:ABCD\"";
    QTest::newRow("usb-hid id with a space")
        << QByteArray("[board.bench]\ntype = usb-hid\nport = hid:AB CD\n") << 3
        << "not \"hid:AB CD\"";
    QTest::newRow("a hid: port for lcus")
        << QByteArray("[board.bench]\nport = hid:ABCDE\ntype = lcus\n") << 2
        << "a hid: port is for a usb-hid board";
    QTest::newRow("a hid: port for today's board")
        << QByteArray("[board.bench]\nport = hid:/dev/hidraw0\n") << 2
        << "a hid: port is for a usb-hid board";
    QTest::newRow("usb-hid of 3 relays")
        << QByteArray("[board.bench]\nport = hid:ABCDE\ntype = usb-hid\nrelays = 3\n") << 4
        << "a usb-hid board has 1, 2, 4, 8 relays, not 3";
    QTest::newRow("baud for usb-hid")
        << QByteArray("[board.bench]\nport = hid:ABCDE\ntype = usb-hid\nbaud = 9600\n") << 4
        << "a usb-hid board has no baud or parity";
    QTest::newRow("lcus of 3 relays") << Board + "type = lcus\nrelays = 3\n"
                                      << 4 << "a lcus board has 1, 2, 4, 8 relays, not 3";
    QTest::newRow("modbus without an address") << Board + "type = modbus-rtu\n"
                                               << 3 << "needs its address";
    QTest::newRow("modbus at 248") << Board + "type = modbus-rtu\naddress = 248\n"
                                   << 4 << "address must be 1 to 247";
    QTest::newRow("an address for kmtronic") << Board + "type = kmtronic\naddress = 2\n"
                                             << 4 << "a kmtronic board has no address";
    QTest::newRow("numato of 12 relays") << Board + "type = numato\nrelays = 12\n"
                                         << 4 << "a numato board has 8, 16, 32 relays, not 12";
    QTest::newRow("relay 33") << Board + "type = numato\nrelays = 32\nlabel.33 = x\n"
                              << 5 << "relay must be 1 to 32, not \"33\"";
    QTest::newRow("relay 20 of today's board") << Board + "label.2 = a\ninvert.20 = yes\n"
                                               << 4 << "relay must be 1 to 16, not \"20\"";
    QTest::newRow("relay 17 of a 16-relay numato")
        << Board + "type = numato\nmax-on.17 = 1m\n"
        << 4 << "relay 17 is named, but this numato board has relays 1 to 16";
    QTest::newRow("an alias past the board's relays")
        << Board + "type = lcus\nrelays = 8\n[pdu]\nalias.fan = bench:9\n"
        << 6 << "alias \"fan\" names relay 9, but board \"bench\" has relays 1 to 8";
    QTest::newRow("a label past the board's relays")
        << Board + "label.6 = fan\ntype = lcus\nrelays = 4\n"
        << 3 << "relay 6 is named, but this lcus board has relays 1 to 4";
    QTest::newRow("baud for today's board") << Board + "baud = 9600\n"
                                            << 3 << "today's board (no type)";
    QTest::newRow("parity of another kind")
        << Board + "type = modbus-rtu\naddress = 1\nparity = mark\n"
        << 5 << "parity must be none, even or odd";
    QTest::newRow("poll for a board that cannot be read") << Board + "type = lcus\npoll = 1s\n"
                                                          << 4 << "a lcus board cannot be read";
    QTest::newRow("poll too often") << Board + "type = kmtronic\npoll = 10ms\n"
                                    << 4 << "poll must be off or 100ms to 24h";
    QTest::newRow("an id for a board that reports none")
        << Board + "type = lcus\nid = 0000ABCD\n"
        << 4 << "a lcus board reports no id; it is told apart by its port";
    QTest::newRow("an id for a board on a bus")
        << Board + "type = modbus-rtu\nid = 00001234\naddress = 1\n"
        << 4 << "a modbus-rtu board reports no id; it is told apart by its address";
    QTest::newRow("an id for today's board") << Board + "id = 00001234\n"
                                             << 3
                                             << "today's board (no type): 14400 8N1, no "
                                                "address, no id";
    QTest::newRow("an id with a space") << Board + "type = numato\nid = 0000 1234\n"
                                        << 4 << "id must be 1 to 32 letters";
    // Boards share a port only as one bus: one type with addresses, one framing, an address each.
    const QByteArray bus = Board + "type = modbus-rtu\naddress = 1\n[board.b]\n";
    QTest::newRow("one address twice on a bus")
        << bus + "port = /dev/ttyUSB0\ntype = modbus-rtu\naddress = 1\n"
        << 8 << "[board.bench] and [board.b] both have address 1 on /dev/ttyUSB0";
    QTest::newRow("another type on a bus")
        << bus + "port = /dev/ttyUSB0\ntype = kmtronic\n"
        << 6 << "two boards use the port /dev/ttyUSB0: [board.bench] and [board.b]";
    QTest::newRow("a bus type after another type")
        << QByteArray("[board.k]\nport = /dev/ttyUSB0\ntype = kmtronic\n[board.m]\nport = "
                      "/dev/ttyUSB0\ntype = modbus-rtu\naddress = 1\n")
        << 5 << "[board.k] and [board.m]; only modbus-rtu boards of one type share a line";
    QTest::newRow("another speed on a bus")
        << bus + "port = /dev/ttyUSB0\ntype = modbus-rtu\naddress = 2\nbaud = 19200\n"
        << 9 << "[board.b] sets 19200 8N1 on /dev/ttyUSB0, but [board.bench] there has 9600 8N1";
    QTest::newRow("another parity on a bus")
        << bus + "port = /dev/ttyUSB0\ntype = modbus-rtu\naddress = 2\nparity = even\n"
        << 9 << "[board.b] sets 9600 8E1";
}

void ConfigTest::boardTypes()
{
    const ConfigResult result = parseConfig(
        Board + "type = modbus-rtu\nrelays = 8\naddress = 3\nbaud = 19200\nparity = even\n",
        QStringLiteral("q.conf"), defaults_);
    const auto* config = std::get_if<Config>(&result);
    const auto* error = std::get_if<ConfigError>(&result);
    QVERIFY2(config, error ? qPrintable(error->text()) : "");
    const BoardSettings& board = config->boards.constFirst();
    QCOMPARE(board.boardType().family, quenvor::BoardFamily::ModbusRtu);
    QCOMPARE(board.relayCount(), 8);
    QCOMPARE(board.address, 3);
    QCOMPARE(board.framing(), (quenvor::BoardLine{19200, 'E', 8, 1}));
    const auto numato = std::get<Config>(
        parseConfig(Board + "type = numato\nid = 0000ABCD\n", QStringLiteral("q.conf"), defaults_));
    QCOMPARE(numato.boards.constFirst().id, QStringLiteral("0000ABCD"));
    // Modbus boards at two addresses share one port.
    const ConfigResult bus = parseConfig(
        Board + "type = modbus-rtu\naddress = 1\n[board.b]\nport = /dev/ttyUSB0\ntype = "
                "modbus-rtu\naddress = 2\n",
        QStringLiteral("q.conf"), defaults_);
    const auto* busError = std::get_if<ConfigError>(&bus);
    QVERIFY2(!busError, busError ? qPrintable(busError->text()) : "");
    QCOMPARE(std::get<Config>(bus).boards.size(), 2);
    // No type: today's board, as before.
    const auto plain = std::get<Config>(parseConfig(Board, QStringLiteral("q.conf"), defaults_));
    QCOMPARE(plain.boards.constFirst().boardType().family, quenvor::BoardFamily::Standard);
    QCOMPARE(plain.boards.constFirst().relayCount(), 16);
    QCOMPARE(plain.boards.constFirst().framing(), (quenvor::BoardLine{14400, 'N', 8, 1}));
    // A numato of 32: every relay's keys up to the last.
    const auto wide = std::get<Config>(
        parseConfig(Board + "type = numato\nrelays = 32\nlabel.32 = pump\ninvert.32 = yes\n"
                            "on-connect.31 = on\n[pdu]\nalias.pump = bench:32\n",
                    QStringLiteral("q.conf"), defaults_));
    const BoardSettings& rack = wide.boards.constFirst();
    QCOMPARE(rack.relayCount(), 32);
    QCOMPARE(rack.labels[31], QStringLiteral("pump"));
    QVERIFY(rack.invert[31]);
    QCOMPARE(rack.onConnectOf(31), OnConnect::On);
}

void ConfigTest::hidPorts_data()
{
    QTest::addColumn<QByteArray>("port");
    QTest::addColumn<int>("relays");
    QTest::addColumn<int>("count");

    QTest::newRow("an id, 1 relay") << QByteArray("hid:QUENV") << 1 << 1;
    QTest::newRow("an id, the type's 2") << QByteArray("hid:QUENV") << 0 << 2;
    QTest::newRow("an id with signs, 4 relays") << QByteArray("hid:A1-b~") << 4 << 4;
    QTest::newRow("a hidraw node, 8 relays") << QByteArray("hid:/dev/hidraw3") << 8 << 8;
    QTest::newRow("a stable name")
        << QByteArray("hid:/dev/quenvor/hid-pci-0000_00_14_0-usb-0_2_1_0") << 2 << 2;
}

void ConfigTest::hidPorts()
{
    QFETCH(QByteArray, port);
    QFETCH(int, relays);
    QFETCH(int, count);
    QByteArray text = "[board.bench]\ntype = usb-hid\nport = " + port + "\npoll = 2s\n";
    if (relays)
        text += "relays = " + QByteArray::number(relays) + "\n";
    const ConfigResult result = parseConfig(text, QStringLiteral("q.conf"), defaults_);
    const auto* error = std::get_if<ConfigError>(&result);
    QVERIFY2(!error, error ? qPrintable(error->text()) : "");
    const BoardSettings& board = std::get<Config>(result).boards.constFirst();
    QCOMPARE(board.boardType().family, quenvor::BoardFamily::UsbHid);
    QCOMPARE(board.port, QString::fromLatin1(port));
    QCOMPARE(board.relayCount(), count);
    QCOMPARE(board.poll, std::optional<std::chrono::milliseconds>(std::chrono::seconds(2)));
}

void ConfigTest::refused()
{
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(QString, problem);
    const ConfigResult result = parseConfig(text, QStringLiteral("q.conf"), defaults_);
    const auto* error = std::get_if<ConfigError>(&result);
    QVERIFY2(error, "the file was taken");
    QVERIFY2(error->problem.contains(problem), qPrintable(error->text()));
    QCOMPARE(error->line, line);
    // A secret never appears in an error.
    QVERIFY(!error->text().contains(QString::fromLatin1(Secret)));
}

void ConfigTest::tlsNotes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("note");
    QTest::newRow("good for a month") << "good"
                                      << "is valid until .*, (29|30) days left";
    // A clock without a battery may be years behind: clients judge this, so it serves.
    QTest::newRow("not valid yet") << "future"
                                   << "is not valid before 2090-01-01 00:00 UTC, and this "
                                      "machine's clock says";
}

void ConfigTest::tlsNotes()
{
    QFETCH(QString, name);
    QFETCH(QString, note);
    const QByteArray text =
        "[http]\nlisten = https://127.0.0.1:8418\ntls-cert = " + QFile::encodeName(name) +
        ".pem\ntls-key = " + QFile::encodeName(name) + ".key\n" + Board;
    const ConfigResult result = parseConfig(text, files_.filePath(QStringLiteral("q.conf")), {});
    const auto* error = std::get_if<ConfigError>(&result);
    QVERIFY2(!error, error ? qPrintable(error->text()) : "");
    const QStringList notes = std::get<Config>(result).notes;
    QCOMPARE(notes.size(), 1);
    QVERIFY2(notes.constFirst().contains(QRegularExpression(note)), qPrintable(notes.constFirst()));
    QVERIFY(std::get<Config>(result).expiredCertificate.isEmpty());
}

void ConfigTest::expiredCertificateIsTakenAndMarked()
{
    // Taken, so that a start still drives the boards; marked, so that a check and a reload
    // refuse it.
    const QByteArray text = "[http]\ntls-cert = " + file("expired.pem") +
                            "\ntls-key = " + file("expired.key") + "\n" + Board;
    const ConfigResult result = parseConfig(text, QStringLiteral("q.conf"), defaults_);
    const auto* error = std::get_if<ConfigError>(&result);
    QVERIFY2(!error, error ? qPrintable(error->text()) : "");
    const QString expired = std::get<Config>(result).expiredCertificate;
    QVERIFY2(expired.startsWith(QStringLiteral("q.conf:2: ")), qPrintable(expired));
    QVERIFY2(expired.contains(QStringLiteral("expired on 2020-02-01 00:00 UTC")),
             qPrintable(expired));
}

void ConfigTest::fullFile()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("tls")));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString problem = makeCertificate(dir.filePath(QStringLiteral("tls")), QStringLiteral("cert"),
                                      now.addDays(-1), now.addDays(2));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(QFile::rename(dir.filePath(QStringLiteral("tls/cert.key")),
                          files_.filePath(QStringLiteral("key.pem"))));
    QFile tokenFile(dir.filePath(QStringLiteral("reader.token")));
    QVERIFY(tokenFile.open(QIODevice::WriteOnly));
    tokenFile.write("fedcba9876543210fedc\n");
    tokenFile.close();
    const QByteArray text = "; comment\n"
                            "[http]\n"
                            "listen = 127.0.0.1:8417, https://[::1]:9000 ; two of them\n"
                            "tls-cert = tls/cert.pem\n"
                            "tls-key = " +
                            file("key.pem") +
                            "\n"
                            "idle-timeout = 90s\n"
                            "token.panel = control:" +
                            Secret +
                            "\n"
                            "token-file.reader = read:reader.token\n"
                            "hosts = relays.lan\n"
                            "[state]\n"
                            "file = state/state.json\n"
                            "history = 250\n"
                            "[board.bench]\n"
                            "port = /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0\n"
                            "on-connect = leave\n"
                            "label.5 = Pump ; the pond\n"
                            "max-on.5 = 30m\n"
                            "interlock-gap.blind = 150ms\n"
                            "interlock.blind = 3,4\n"
                            "pulse-default = 2s\n"
                            "cycle-default = 5s\n"
                            "on-connect.7 = on\n"
                            "on-connect.8 = restore\n"
                            "invert.9 = yes\n"
                            "on-broker-lost.5 = off\n"
                            "[mqtt]\n"
                            "broker-lost-after = 1m\n"
                            "broker = mqtts://broker.lan:8883\n"
                            "topic = home/relays\n"
                            "discovery =\n";
    const QString fileName = dir.filePath(QStringLiteral("quenvord.conf"));
    const ConfigResult result = parseConfig(text, fileName, defaults_);
    const auto* error = std::get_if<ConfigError>(&result);
    QVERIFY2(!error, error ? qPrintable(error->text()) : "");
    const Config config = std::get<Config>(result);
    QCOMPARE(config.http.listen.size(), 2);
    QCOMPARE(config.http.listen[1].address, QHostAddress(QHostAddress::LocalHostIPv6));
    QCOMPARE(config.http.listen[1].port, 9000);
    QVERIFY(!config.http.listen[0].https);
    QVERIFY(config.http.listen[1].https);
    QCOMPARE(config.http.tlsCert, dir.filePath(QStringLiteral("tls/cert.pem")));
    QCOMPARE(config.http.tlsKey, files_.filePath(QStringLiteral("key.pem")));
    QCOMPARE(config.http.idleTimeout, std::chrono::seconds(90));
    QCOMPARE(config.http.tokens.size(), 2);
    QCOMPARE(config.http.tokens[1].secret, QByteArray("fedcba9876543210fedc"));
    QCOMPARE(config.http.tokens[1].scope, Scope::Read);
    QCOMPARE(config.http.hosts, QStringList{QStringLiteral("relays.lan")});
    QCOMPARE(config.stateFile, dir.filePath(QStringLiteral("state/state.json")));
    const BoardSettings& board = config.boards.at(0);
    QCOMPARE(board.onConnect, OnConnect::Leave);
    QCOMPARE(board.labels[4], QStringLiteral("Pump"));
    QCOMPARE(board.maxOn[4], std::optional(std::chrono::milliseconds(30min)));
    QCOMPARE(board.interlocks.at(0).relays, (QList<int>{3, 4}));
    QCOMPARE(board.pulseDefault, 2000ms);
    QCOMPARE(board.cycleDefault, 5000ms);
    QCOMPARE(board.interlocks.at(0).gap, 150ms);
    QCOMPARE(board.onConnectOf(7), OnConnect::On);
    QCOMPARE(board.onConnectOf(8), OnConnect::Restore);
    QCOMPARE(board.onConnectOf(1), OnConnect::Leave);
    QCOMPARE(board.invert[8], true);
    QCOMPARE(board.invert[7], false);
    QCOMPARE(board.offWhenBrokerLost[4], true);
    QCOMPARE(board.offWhenBrokerLost[5], false);
    QCOMPARE(config.history, 250);
    QVERIFY(config.mqtt);
    QCOMPARE(config.mqtt->brokerLostAfter, std::optional(std::chrono::milliseconds(1min)));
    QCOMPARE(config.mqtt->topic, QStringLiteral("home/relays"));
    QCOMPARE(config.mqtt->discovery, QString());
    QCOMPARE(config.mqtt->broker.host, QStringLiteral("broker.lan"));
    QCOMPARE(config.mqtt->broker.port, 8883);
    QVERIFY(config.mqtt->broker.tls);

    // The defaults: loopback on 8417, the state where the service keeps it.
    const Config minimal = std::get<Config>(parseConfig(Board, fileName, defaults_));
    QCOMPARE(minimal.http.listen.size(), 1);
    QCOMPARE(minimal.http.listen[0].address, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(minimal.http.listen[0].port, 8417);
    QCOMPARE(minimal.http.idleTimeout, std::chrono::seconds(30));
    QCOMPARE(minimal.stateFile, defaults_.stateFile);
    QCOMPARE(minimal.boards[0].onConnect, OnConnect::Restore);
    QCOMPARE(minimal.boards[0].cycleDefault, 2000ms);
    QCOMPARE(minimal.history, 10000);
}

void ConfigTest::durations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms"); // -1: refused
    QTest::newRow("bare ms") << "1500" << qint64(1500);
    QTest::newRow("ms") << "500ms" << qint64(500);
    QTest::newRow("s") << "2s" << qint64(2000);
    QTest::newRow("m") << "30m" << qint64(1800000);
    QTest::newRow("h") << "1h" << qint64(3600000);
    QTest::newRow("zero") << "0s" << qint64(-1);
    QTest::newRow("over a week") << "200h" << qint64(-1);
    QTest::newRow("negative") << "-5s" << qint64(-1);
    QTest::newRow("unit only") << "ms" << qint64(-1);
}

void ConfigTest::durations()
{
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    const auto value = parseDuration(text);
    QCOMPARE(value ? value->count() : -1, ms);
}

void ConfigTest::serviceId()
{
    const QByteArray text =
        Board + "[mqtt]\nbroker = mqtt://broker.lan\nusername = me\npassword-file = password\n";
    const auto read = [&](const QString& fileName, const QByteArray& extra = {}) {
        const ConfigResult result = parseConfig(text + extra, fileName, ConfigDefaults{});
        const auto* error = std::get_if<ConfigError>(&result);
        return error ? error->text() : std::get<Config>(result).mqtt->serviceId;
    };
    // The default follows the machine, not where the file is.
    const QString here = read(files_.filePath(QStringLiteral("quenvord.conf")));
    QCOMPARE(here, defaultServiceId());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(here).hasMatch());
    QTemporaryDir elsewhere;
    QFile::copy(files_.filePath(QStringLiteral("password")),
                elsewhere.filePath(QStringLiteral("password")));
    QCOMPARE(read(elsewhere.filePath(QStringLiteral("etc.conf"))), here);
    QCOMPARE(read(files_.filePath(QStringLiteral("q.conf")), "service-id = kitchen\n"),
             QStringLiteral("kitchen"));
    // The password is read with the file, so that a start and a reload see the same.
    const Config config =
        std::get<Config>(parseConfig(text, files_.filePath(QStringLiteral("q.conf")), {}));
    QCOMPARE(config.mqtt->password, QByteArray("hunter2"));
}

QTEST_GUILESS_MAIN(ConfigTest)
#include "tst_config.moc"
