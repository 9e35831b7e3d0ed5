#include "EngineFixture.h"
#include "MosquittoBroker.h"
#include "MqttBridge.h"
#include "StateEngine.h"

#include <QTemporaryDir>
#include <QTest>

using namespace quenvor::service;
using namespace quenvor::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWait = 30000;

/// The engine's board "bench" on a broker of its own, through the MQTT side.
struct Bridged {
    explicit Bridged(std::optional<std::chrono::milliseconds> brokerLostAfter = std::nullopt)
        : fixture(dir.filePath(QStringLiteral("state.json")))
    {
        options.settings.broker = *ParseBrokerUrl(broker.url()).address;
        options.settings.serviceId = QStringLiteral("test");
        options.settings.discovery.clear();
        options.settings.brokerLostAfter = brokerLostAfter;
        options.version = QStringLiteral("test");
    }

    /// Up and taking commands once the board says "online".
    [[nodiscard]] bool start()
    {
        if (!broker.start())
            return false;
        fixture.engine.start(fixture.config);
        bridge = std::make_unique<MqttBridge>(fixture.engine, options);
        bridge->start();
        const QString topic = QStringLiteral("quenvor/bench/status");
        Subscriber status(broker.port(), {topic});
        return QTest::qWaitFor(
            [&] { return status.last(topic).endsWith(QLatin1String("|online")); }, kWait);
    }

    [[nodiscard]] QList<HistoryEntry> history(int relay) const
    {
        return fixture.engine.history(QStringLiteral("bench"), relay, 100);
    }

    bool publish(const QString& topic, const QByteArray& payload) const
    {
        return Publish(broker.port(), QStringLiteral("quenvor/bench/") + topic, payload);
    }

    QTemporaryDir dir;
    MosquittoBroker broker;
    EngineFixture fixture;
    MqttBridge::Options options;
    std::unique_ptr<MqttBridge> bridge;
};

} // namespace

class TestMqttBridge : public QObject {
    Q_OBJECT
private slots:
    void commandsAreMqttsInTheHistory();
    void brokerLostIsAPolicyInTheHistory();
    void relaysFollowTheBoardsCount_data();
    void relaysFollowTheBoardsCount();
};

void TestMqttBridge::commandsAreMqttsInTheHistory()
{
    Bridged bridged;
    QVERIFY(bridged.start());
    const qsizetype before = bridged.history(4).size();

    QVERIFY(bridged.publish(QStringLiteral("relay/4/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(bridged.history(4).size(), before + 1, kWait);
    HistoryEntry entry = bridged.history(4).constFirst();
    QCOMPARE(entry.to, true);
    QCOMPARE(entry.source, Source::Mqtt);
    QCOMPARE(entry.who, QString());
    QCOMPARE(entry.client, QString());

    // A power cycle: the off is the message's, the on after it the timer's.
    QVERIFY(bridged.publish(QStringLiteral("relay/4/cycle"), "300"));
    QTRY_COMPARE_WITH_TIMEOUT(bridged.history(4).size(), before + 2, kWait);
    entry = bridged.history(4).constFirst();
    QCOMPARE(entry.from, std::optional<bool>(true));
    QCOMPARE(entry.to, false);
    QCOMPARE(entry.source, Source::Mqtt);
    bridged.fixture.clock.advance(1s);
    QTRY_COMPARE_WITH_TIMEOUT(bridged.history(4).size(), before + 3, kWait);
    entry = bridged.history(4).constFirst();
    QCOMPARE(entry.to, true);
    QCOMPARE(entry.source, Source::Timer);
    QCOMPARE(entry.who, QStringLiteral("cycle"));
}

void TestMqttBridge::brokerLostIsAPolicyInTheHistory()
{
    Bridged bridged(300ms);
    bridged.fixture.config.boards[0].offWhenBrokerLost[3 - 1] = true;
    QVERIFY(bridged.start());
    for (const char* relay : {"3", "5"})
        QVERIFY(bridged.publish(QStringLiteral("relay/%1/set").arg(relay), "ON"));
    QTRY_VERIFY_WITH_TIMEOUT(bridged.fixture.engine.board(QStringLiteral("bench"))->relays[4].on,
                             kWait);
    QVERIFY(bridged.fixture.engine.board(QStringLiteral("bench"))->relays[2].on);

    bridged.broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!bridged.fixture.engine.board(QStringLiteral("bench"))->relays[2].on,
                             kWait);
    const HistoryEntry entry = bridged.history(3).constFirst();
    QCOMPARE(entry.from, std::optional<bool>(true));
    QCOMPARE(entry.to, false);
    QCOMPARE(entry.source, Source::Policy);
    QCOMPARE(entry.who, QStringLiteral("broker-lost"));
    // Not marked: left on.
    QVERIFY(bridged.fixture.engine.board(QStringLiteral("bench"))->relays[4].on);
    QCOMPARE(bridged.history(5).constFirst().source, Source::Mqtt);
}

void TestMqttBridge::relaysFollowTheBoardsCount_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("relays");
    QTest::newRow("lcus of 8") << "lcus" << 8;
    QTest::newRow("today's board") << "" << 16;
}

// The board's last relay takes commands; the one after it is refused as any relay out of range,
// and never reaches the engine.
void TestMqttBridge::relaysFollowTheBoardsCount()
{
    QFETCH(QString, type);
    QFETCH(int, relays);
    Bridged bridged;
    bridged.fixture.config.boards[0].type = type;
    bridged.fixture.config.boards[0].relays = type.isEmpty() ? 0 : relays;
    QVERIFY(bridged.start());
    QCOMPARE(bridged.fixture.engine.board(QStringLiteral("bench"))->relays.size(), relays);
    const qsizetype before = bridged.history(relays).size();
    QTest::ignoreMessage(QtWarningMsg,
                         QStringLiteral("ignored a message on quenvor/bench/relay/%1/set: relay "
                                        "must be 1 to %2, not \"%1\"")
                             .arg(relays + 1)
                             .arg(relays)
                             .toUtf8()
                             .constData());
    QVERIFY(bridged.publish(QStringLiteral("relay/%1/set").arg(relays + 1), "ON"));
    // Messages are handled in order: once the last relay has moved, the one before was seen.
    QVERIFY(bridged.publish(QStringLiteral("relay/%1/set").arg(relays), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(bridged.history(relays).size(), before + 1, kWait);
    QCOMPARE(bridged.history(relays).constFirst().source, Source::Mqtt);
    QVERIFY(bridged.history(relays + 1).isEmpty());
}

QTEST_GUILESS_MAIN(TestMqttBridge)
#include "tst_mqttbridge.moc"
