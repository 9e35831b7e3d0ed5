#include "MosquittoBroker.h"
#include "MqttClient.h"

#include <QProcess>

#include <QSignalSpy>
#include <QTest>
#include <netdb.h>
#include <sys/socket.h>

using namespace quenvor::service;
using namespace quenvor::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWait = 20000;

MqttConnectOptions Options(const MosquittoBroker& broker)
{
    MqttConnectOptions options;
    options.broker = *ParseBrokerUrl(broker.url()).address;
    options.clientId = QStringLiteral("tst_mqttclient");
    return options;
}

bool Run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitCode() == 0;
}

/// The families "localhost" resolves to, in the resolver's order.
QList<int> LocalhostFamilies()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    QList<int> families;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0)
        return families;
    for (const addrinfo* at = found; at; at = at->ai_next)
        families << at->ai_family;
    ::freeaddrinfo(found);
    return families;
}

/// The warnings the MQTT client logs while it lives.
class MqttWarnings {
public:
    MqttWarnings() { previous_ = qInstallMessageHandler(&MqttWarnings::handle); }
    ~MqttWarnings() { qInstallMessageHandler(previous_); }
    [[nodiscard]] static QStringList& seen()
    {
        static QStringList lines;
        return lines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (type == QtWarningMsg && qstrcmp(context.category, "quenvor.mqtt") == 0)
            seen() << text;
    }
    QtMessageHandler previous_ = nullptr;
};

} // namespace

class TestMqttClient : public QObject {
    Q_OBJECT
private slots:
    void brokerUrls_data();
    void brokerUrls();
    void publishesAndReceives();
    void eitherAddressOfTheName_data();
    void eitherAddressOfTheName();
    void retriesWithGrowingDelayUntilTheBrokerIsThere();
    void reconnectsAfterTheBrokerRestarts();
    void noLastWillAfterACleanStop();
    void keepAliveWithoutTraffic();
    void passwords();
    void tlsWithItsOwnCa();
};

void TestMqttClient::brokerUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "mqtt://127.0.0.1:1883"
                           << "127.0.0.1" << 1883 << false << true;
    QTest::newRow("default port") << "mqtt://broker.lan"
                                  << "broker.lan" << 1883 << false << true;
    QTest::newRow("tls default port") << "mqtts://broker.lan"
                                      << "broker.lan" << 8883 << true << true;
    QTest::newRow("tls port") << "mqtts://broker.lan:9999"
                              << "broker.lan" << 9999 << true << true;
    QTest::newRow("ipv6") << "mqtt://[::1]:1884"
                          << "::1" << 1884 << false << true;
    QTest::newRow("no scheme") << "127.0.0.1:1883"
                               << "" << 0 << false << false;
    QTest::newRow("http") << "http://127.0.0.1"
                          << "" << 0 << false << false;
    QTest::newRow("password in url") << "mqtt://u:secret@host"
                                     << "" << 0 << false << false;
    QTest::newRow("path") << "mqtt://host/topic"
                          << "" << 0 << false << false;
    QTest::newRow("empty") << ""
                           << "" << 0 << false << false;
}

void TestMqttClient::brokerUrls()
{
    QFETCH(QString, url);
    const BrokerParse parse = ParseBrokerUrl(url);
    QFETCH(bool, valid);
    QCOMPARE(parse.address.has_value(), valid);
    QCOMPARE(parse.error.isEmpty(), valid);
    if (!valid)
        return;
    QTEST(parse.address->host, "host");
    QTEST(parse.address->port, "port");
    QTEST(parse.address->tls, "tls");
}

void TestMqttClient::publishesAndReceives()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    MqttClient client(Options(broker));
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy received(&client, &MqttClient::messageReceived);
    QSignalSpy subscribed(&client, &MqttClient::subscribed);
    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);

    Subscriber subscriber(broker.port(), {QStringLiteral("out/#")});
    subscriber.announce();
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.ready(), kWait);
    QVERIFY(client.publish("out/retained", "kept", 1, true));
    QVERIFY(client.publish("out/plain", "passing", 0, false));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(QStringLiteral("out/plain")),
                              QStringLiteral("0|0|passing"), kWait);
    QCOMPARE(subscriber.last(QStringLiteral("out/retained")), QStringLiteral("0|1|kept"));

    // A late subscriber sees the retained one, flagged so.
    Subscriber late(broker.port(), {QStringLiteral("out/retained")});
    QTRY_COMPARE_WITH_TIMEOUT(late.last(QStringLiteral("out/retained")), QStringLiteral("1|1|kept"),
                              kWait);

    QVERIFY(client.subscribe("in/#", 1));
    // Published by another client, a message reaches us only once the broker has subscribed us.
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, kWait);
    QVERIFY(Publish(broker.port(), QStringLiteral("in/flagged"), "old", true));
    QVERIFY(Publish(broker.port(), QStringLiteral("in/a"), "hello"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, kWait);
    const auto first = received.at(0).at(0).value<MqttMessage>();
    const auto second = received.at(1).at(0).value<MqttMessage>();
    // The retained message came to a live subscription: not flagged as retained.
    QCOMPARE(first.topic, QByteArray("in/flagged"));
    QCOMPARE(first.retained, false);
    QCOMPARE(second.topic, QByteArray("in/a"));
    QCOMPARE(second.payload, QByteArray("hello"));
    QCOMPARE(second.retained, false);

    // Subscribing anew delivers the stored one with its flag.
    QVERIFY(client.subscribe("in/flagged", 1));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, kWait);
    QCOMPARE(received.at(2).at(0).value<MqttMessage>().retained, true);

    // Retain as published: the flag survives a live subscription.
    QVERIFY(client.subscribe("kept/#", 1, true));
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 3, kWait);
    QVERIFY(Publish(broker.port(), QStringLiteral("kept/live"), "flagged", true));
    QVERIFY(Publish(broker.port(), QStringLiteral("kept/live"), "plain"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 5, kWait);
    QCOMPARE(received.at(3).at(0).value<MqttMessage>().payload, QByteArray("flagged"));
    QCOMPARE(received.at(3).at(0).value<MqttMessage>().retained, true);
    QCOMPARE(received.at(4).at(0).value<MqttMessage>().retained, false);
}

void TestMqttClient::eitherAddressOfTheName_data()
{
    QTest::addColumn<QByteArray>("listen");
    QTest::newRow("broker on ::1, the first address") << QByteArray("::1");
    QTest::newRow("broker on 127.0.0.1, the second") << QByteArray("127.0.0.1");
}

void TestMqttClient::eitherAddressOfTheName()
{
    // On a stock system "localhost" is ::1 first, then 127.0.0.1 (the test's wrapper gives it
    // that /etc/hosts); a broker on either is reached by the name.
    if (LocalhostFamilies().mid(0, 1) != QList<int>{AF_INET6} ||
        !LocalhostFamilies().contains(AF_INET))
        QSKIP("localhost is not ::1 and then 127.0.0.1 here");
    QFETCH(QByteArray, listen);
    MosquittoBroker broker("allow_anonymous true\n", listen);
    QVERIFY(broker.start());
    MqttConnectOptions options;
    options.broker =
        *ParseBrokerUrl(QStringLiteral("mqtt://localhost:%1").arg(broker.port())).address;
    options.clientId = QStringLiteral("tst_mqttclient_name");
    MqttClient client(options);
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);
    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);
    // The other address was tried at once, not after a failed attempt and a retry delay.
    QCOMPARE(disconnected.count(), 0);
}

void TestMqttClient::retriesWithGrowingDelayUntilTheBrokerIsThere()
{
    MosquittoBroker broker;
    MqttClient client(Options(broker));
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);
    MqttWarnings warnings;
    MqttWarnings::seen().clear();
    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, kWait);
    QCOMPARE(client.state(), MqttClient::State::Waiting);
    QCOMPARE(client.retryDelay(), 1000ms);
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 2, kWait);
    QCOMPARE(client.retryDelay(), 2000ms);
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 3, kWait);
    QCOMPARE(client.retryDelay(), 4000ms);
    // Three failed attempts, one warning: the same reason is not said again at each retry.
    QCOMPARE(MqttWarnings::seen().size(), 1);
    QVERIFY2(MqttWarnings::seen().first().startsWith(QStringLiteral("cannot reach the broker")),
             qPrintable(MqttWarnings::seen().first()));
    // No publishing while away: the caller publishes everything again on connected().
    QVERIFY(!client.publish("x", "y", 1, true));

    QVERIFY(broker.start());
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);
    QVERIFY(client.isConnected());
}

void TestMqttClient::reconnectsAfterTheBrokerRestarts()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    MqttClient client(Options(broker));
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);
    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);

    broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, kWait);
    QVERIFY(broker.start());
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, kWait);
    // The delay starts small again after a connection that worked.
    QVERIFY(client.publish("after/restart", "yes", 1, true));
    Subscriber subscriber(broker.port(), {QStringLiteral("after/restart")});
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(QStringLiteral("after/restart")),
                              QStringLiteral("1|1|yes"), kWait);

    MqttWarnings warnings;
    MqttWarnings::seen().clear();
    broker.kill();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 2, kWait);
    QCOMPARE(client.retryDelay(), 1000ms);
    // After a connection that worked, a loss is said again.
    QCOMPARE(MqttWarnings::seen().size(), 1);
    QVERIFY2(MqttWarnings::seen().first().startsWith(QStringLiteral("lost the broker")),
             qPrintable(MqttWarnings::seen().first()));
    QVERIFY(broker.start());
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 3, kWait);
}

void TestMqttClient::noLastWillAfterACleanStop()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Subscriber subscriber(broker.port(), {QStringLiteral("will/#")});
    subscriber.announce();
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.ready(), kWait);

    // A clean stop: no will.
    {
        MqttConnectOptions options = Options(broker);
        options.willTopic = "will/clean";
        options.willPayload = "offline";
        MqttClient client(options);
        QSignalSpy connected(&client, &MqttClient::connected);
        client.start();
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);
        client.stop();
    }
    // The one the broker would send if the connection died; kill -9 of the service shows it.
    QVERIFY(Publish(broker.port(), QStringLiteral("will/after"), "marker"));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(QStringLiteral("will/after")),
                              QStringLiteral("0|1|marker"), kWait);
    QVERIFY(subscriber.on(QStringLiteral("will/clean")).isEmpty());
}

void TestMqttClient::keepAliveWithoutTraffic()
{
    // The broker drops a client it has not heard from for 1.5 keepalives; only the keepalive
    // timer keeps an idle client connected.
    MosquittoBroker broker("allow_anonymous true\nlog_type debug\n");
    QVERIFY(broker.start());
    MqttConnectOptions options = Options(broker);
    options.keepAliveSeconds = 5; // the shortest libmosquitto takes
    MqttClient client(options);
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);
    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(broker.log().count("Received PINGREQ from tst_mqttclient") >= 2,
                             kWait);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(connected.count(), 1);
    QVERIFY(client.isConnected());
    QVERIFY(!broker.log().contains("exceeded timeout"));
}

void TestMqttClient::passwords()
{
    MosquittoBroker broker("allow_anonymous false\npassword_file %DIR%/passwords\n");
    const QString passwords = broker.writeFile(QStringLiteral("passwords"), {});
    QVERIFY(Run(
        QStringLiteral("mosquitto_passwd"),
        {QStringLiteral("-b"), passwords, QStringLiteral("quenvor"), QStringLiteral("s3cret")}));
    QVERIFY(broker.start());

    MqttConnectOptions wrong = Options(broker);
    wrong.username = QStringLiteral("quenvor");
    wrong.password = "wrong";
    MqttClient refused(wrong);
    QSignalSpy refusedLost(&refused, &MqttClient::disconnected);
    refused.start();
    QTRY_COMPARE_WITH_TIMEOUT(refusedLost.count(), 1, kWait);
    QVERIFY(!refused.isConnected());
    QVERIFY2(refusedLost.at(0).at(0).toString().contains(QLatin1String("not authori"),
                                                         Qt::CaseInsensitive),
             qPrintable(refusedLost.at(0).at(0).toString()));
    // Tried again later, as a broker whose password file was fixed would be.
    QCOMPARE(refused.state(), MqttClient::State::Waiting);

    MqttConnectOptions right = wrong;
    right.password = "s3cret";
    right.clientId = QStringLiteral("tst_mqttclient_right");
    MqttClient accepted(right);
    QSignalSpy connected(&accepted, &MqttClient::connected);
    accepted.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);
}

void TestMqttClient::tlsWithItsOwnCa()
{
    MosquittoBroker broker("allow_anonymous true\ncafile %DIR%/ca.pem\n"
                           "certfile %DIR%/server.pem\nkeyfile %DIR%/server.key\n");
    const QString dir = broker.dir();
    const auto openssl = [&](const QStringList& arguments) {
        QProcess process;
        process.setWorkingDirectory(dir);
        process.start(QStringLiteral("openssl"), arguments);
        return process.waitForFinished(60000) && process.exitCode() == 0;
    };
    // A CA and a server certificate for "localhost", and a second CA that signed nothing.
    for (const QString& ca : {QStringLiteral("ca"), QStringLiteral("other")})
        QVERIFY(
            openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                     QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                     QStringLiteral("-keyout"), ca + QStringLiteral(".key"), QStringLiteral("-out"),
                     ca + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-subj"), QStringLiteral("/CN=Test CA ") + ca}));
    QVERIFY(
        openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("server.key"),
                 QStringLiteral("-out"), QStringLiteral("server.csr"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=localhost")}));
    broker.writeFile(QStringLiteral("san.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    QVERIFY(openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                     QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                     QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                     QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                     QStringLiteral("server.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-extfile"), QStringLiteral("san.ext")}));
    QVERIFY(broker.start());

    MqttConnectOptions options;
    options.broker =
        *ParseBrokerUrl(QStringLiteral("mqtts://localhost:%1").arg(broker.port())).address;
    options.clientId = QStringLiteral("tst_mqttclient_tls");

    options.tlsCaFile = dir + QStringLiteral("/other.pem");
    MqttClient untrusted(options);
    QSignalSpy untrustedLost(&untrusted, &MqttClient::disconnected);
    untrusted.start();
    QTRY_COMPARE_WITH_TIMEOUT(untrustedLost.count(), 1, kWait);
    QVERIFY(!untrusted.isConnected());
    untrusted.stop();

    options.tlsCaFile = dir + QStringLiteral("/ca.pem");
    MqttClient trusted(options);
    QSignalSpy connected(&trusted, &MqttClient::connected);
    QSignalSpy received(&trusted, &MqttClient::messageReceived);
    trusted.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kWait);
    QVERIFY(trusted.subscribe("secure/#", 1));
    QVERIFY(trusted.publish("secure/echo", "through tls", 1, false));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, kWait);
    QCOMPARE(received.at(0).at(0).value<MqttMessage>().payload, QByteArray("through tls"));
}

QTEST_GUILESS_MAIN(TestMqttClient)
#include "tst_mqttclient.moc"
