#include "Discovery.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace quenvor::service;

namespace {

QJsonObject Expected(const QString& name)
{
    QFile file(QStringLiteral(EXPECTED_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

DiscoveryBoard Bench()
{
    DiscoveryBoard board{QStringLiteral("bench"), {}};
    board.labels[4] = QStringLiteral("Pump");
    return board;
}

} // namespace

class TestDiscovery : public QObject {
    Q_OBJECT
private slots:
    void configsMatchTheStoredOnes_data();
    void configsMatchTheStoredOnes();
    void everyEntityOnce_data();
    void everyEntityOnce();
    void namesHomeAssistantRefuses();
    void allOnOnlyWhereItCanSucceed();
};

void TestDiscovery::configsMatchTheStoredOnes_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("file");
    QTest::newRow("labelled switch") << "homeassistant/switch/quenvor_bench_5/config"
                                     << "switch_bench_5.json";
    QTest::newRow("unlabelled switch") << "homeassistant/switch/quenvor_bench_16/config"
                                       << "switch_bench_16.json";
    QTest::newRow("pulse button") << "homeassistant/button/quenvor_bench_5_pulse/config"
                                  << "button_bench_5_pulse.json";
    QTest::newRow("labelled power cycle button")
        << "homeassistant/button/quenvor_bench_5_cycle/config"
        << "button_bench_5_cycle.json";
    QTest::newRow("unlabelled power cycle button")
        << "homeassistant/button/quenvor_bench_16_cycle/config"
        << "button_bench_16_cycle.json";
    QTest::newRow("all on") << "homeassistant/button/quenvor_bench_all_on/config"
                            << "button_bench_all_on.json";
    QTest::newRow("all off") << "homeassistant/button/quenvor_bench_all_off/config"
                             << "button_bench_all_off.json";
}

void TestDiscovery::configsMatchTheStoredOnes()
{
    QFETCH(QString, topic);
    QFETCH(QString, file);
    const DiscoverySettings settings{QStringLiteral("homeassistant"), QStringLiteral("quenvor"),
                                     QStringLiteral("1.2.3")};
    const QList<RetainedMessage> messages = DiscoveryConfigs(settings, Bench());
    const auto found = std::find_if(messages.begin(), messages.end(),
                                    [&](const RetainedMessage& m) { return m.topic == topic; });
    QVERIFY2(found != messages.end(), qPrintable(topic));
    QJsonParseError error{};
    const QJsonDocument actual = QJsonDocument::fromJson(found->payload, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject expected = Expected(file);
    QVERIFY2(!expected.isEmpty(), qPrintable(file));
    if (actual.object() != expected)
        qWarning().noquote() << "published:" << found->payload;
    QCOMPARE(actual.object(), expected);
}

void TestDiscovery::everyEntityOnce_data()
{
    QTest::addColumn<int>("relays");
    QTest::newRow("8 (lcus)") << 8;
    QTest::newRow("16 (today's board)") << 16;
    QTest::newRow("32 (numato)") << 32;
}

void TestDiscovery::everyEntityOnce()
{
    QFETCH(int, relays);
    const DiscoverySettings settings{QStringLiteral("ha"), QStringLiteral("site/relays"),
                                     QStringLiteral("1.2.3")};
    DiscoveryBoard board = Bench();
    board.relays = relays;
    const QList<RetainedMessage> messages = DiscoveryConfigs(settings, board);
    // A switch, a pulse and a power cycle button per relay, and the two buttons for all relays.
    QCOMPARE(messages.size(), relays * 3 + 2);
    const auto hasSwitch = [&messages](int relay) {
        const QByteArray topic = "ha/switch/quenvor_bench_" + QByteArray::number(relay) + "/config";
        return std::any_of(messages.begin(), messages.end(),
                           [&](const RetainedMessage& m) { return m.topic == topic; });
    };
    QVERIFY(hasSwitch(relays));
    QVERIFY(!hasSwitch(relays + 1));
    const QJsonObject device =
        QJsonDocument::fromJson(messages.first().payload).object().value(u"device").toObject();
    QCOMPARE(device.value(u"model").toString(),
             QStringLiteral("%1-channel serial relay board").arg(relays));
    QSet<QByteArray> topics;
    QSet<QString> ids;
    for (const RetainedMessage& message : messages) {
        topics.insert(message.topic);
        const QJsonObject config = QJsonDocument::fromJson(message.payload).object();
        ids.insert(config.value(QStringLiteral("unique_id")).toString());
        QVERIFY(message.topic.startsWith("ha/"));
        QVERIFY(config.value(QStringLiteral("command_topic"))
                    .toString()
                    .startsWith(QLatin1String("site/relays/bench/")));
    }
    QCOMPARE(topics.size(), messages.size());
    QCOMPARE(ids.size(), messages.size());
    QList<QByteArray> inOrder;
    for (const RetainedMessage& message : messages)
        inOrder.append(message.topic);
    QCOMPARE(DiscoveryTopics(settings, QStringLiteral("bench"), relays), inOrder);
}

void TestDiscovery::namesHomeAssistantRefuses()
{
    // Object ids take letters, digits, '_' and '-' only; the name shown keeps what was written.
    const DiscoverySettings settings{QStringLiteral("homeassistant"), QStringLiteral("quenvor"),
                                     QStringLiteral("1.2.3")};
    const QList<RetainedMessage> messages =
        DiscoveryConfigs(settings, DiscoveryBoard{QStringLiteral("lab bench.2"), {}});
    QCOMPARE(messages.first().topic,
             QByteArray("homeassistant/switch/quenvor_lab_bench_2_1/config"));
    const QJsonObject config = QJsonDocument::fromJson(messages.first().payload).object();
    QCOMPARE(config.value(QStringLiteral("device")).toObject().value(QStringLiteral("name")),
             QStringLiteral("lab bench.2"));
    QCOMPARE(config.value(QStringLiteral("state_topic")),
             QStringLiteral("quenvor/lab bench.2/relay/1/state"));
}

void TestDiscovery::allOnOnlyWhereItCanSucceed()
{
    const DiscoverySettings settings{QStringLiteral("homeassistant"), QStringLiteral("quenvor"),
                                     QStringLiteral("1.2.3")};
    DiscoveryBoard interlocked = Bench();
    interlocked.allOn = false;
    const QList<RetainedMessage> offered = DiscoveryConfigs(settings, Bench());
    const QList<RetainedMessage> messages = DiscoveryConfigs(settings, interlocked);
    // The same topics, so that a button published before the interlock is cleared, and cleared
    // again with the board.
    QCOMPARE(messages.size(), offered.size());
    QCOMPARE(DiscoveryTopics(settings, QStringLiteral("bench"), 16).size(), messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i) {
        QCOMPARE(messages[i].topic, offered[i].topic);
        if (messages[i].topic == "homeassistant/button/quenvor_bench_all_on/config") {
            QVERIFY(!offered[i].payload.isEmpty());
            QCOMPARE(messages[i].payload, QByteArray());
        } else {
            QCOMPARE(messages[i].payload, offered[i].payload);
        }
    }
}

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"
