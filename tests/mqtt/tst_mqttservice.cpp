#include "BoardProcess.h"
#include "MosquittoBroker.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <memory>
#include <optional>
#include <utility>

using namespace quenvor::testing;

namespace {

constexpr int kWait = 30000;

/// quenvord run as a process, its log gathered as it comes.
class Service {
public:
    explicit Service(const QString& configFile, const QProcessEnvironment& environment =
                                                    QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, &process,
                         [this] { log += process.readAll(); });
        process.start(QStringLiteral(QUENVORD_PATH), {QStringLiteral("--config"), configFile});
    }
    ~Service()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished();
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Connections that serve a board (each first looks at the board's owner on one of its own).
    [[nodiscard]] int connections() const
    {
        return int(log.count("connected to the broker") - log.count("-look\n"));
    }
    /// Its HTTP address once it said where it listens, else empty.
    [[nodiscard]] QString url() const
    {
        static const QRegularExpression listening(QStringLiteral("listening on (http://\\S+)"));
        return listening.match(QString::fromUtf8(log)).captured(1);
    }
    void hangUp() const { ::kill(pid_t(process.processId()), SIGHUP); }

    QProcess process;
    QByteArray log;
};

/// A board in software and the configuration section that uses it.
struct Board {
    explicit Board(QString boardName)
        : name(std::move(boardName)), process({QStringLiteral("--script")})
    {
    }
    [[nodiscard]] bool ready() const { return !process.PortName().isEmpty(); }
    [[nodiscard]] QByteArray section() const
    {
        return "[board." + name.toUtf8() + "]\nport = /dev/" + process.PortName() +
               "\non-connect = off\nlabel.5 = Pump\npulse-default = 200ms\n"
               "cycle-default = 1500ms\n" +
               extra;
    }
    /// Commands seen since the start, the first "all off" of the policy left out.
    [[nodiscard]] QStringList commands() const { return process.Shown().mid(1); }

    QString name;
    BoardProcess process;
    QByteArray extra; ///< more keys for its section
};

QString WriteConfig(const QTemporaryDir& dir, const QString& name, const MosquittoBroker& broker,
                    const QList<const Board*>& boards, const QByteArray& mqttExtra = {})
{
    QByteArray text = "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = " +
                      QFile::encodeName(dir.filePath(name + QStringLiteral(".state.json"))) +
                      "\n[mqtt]\nbroker = " + broker.url().toUtf8() +
                      "\ntopic = quenvor\ndiscovery = homeassistant\n"
                      "service-id = " +
                      name.toUtf8() + "\n" + mqttExtra;
    for (const Board* board : boards)
        text += board->section();
    QFile file(dir.filePath(name + QStringLiteral(".conf")));
    file.open(QIODevice::WriteOnly);
    file.write(text);
    return file.fileName();
}

/// Waits for the board's "online". The service says it after subscribing to the board's commands,
/// and the broker takes one client's packets in order: from then on a command reaches it.
bool Online(const MosquittoBroker& broker, const QString& board)
{
    const QString topic = QStringLiteral("quenvor/%1/status").arg(board);
    Subscriber status(broker.port(), {topic});
    return QTest::qWaitFor([&] { return status.last(topic).endsWith(QLatin1String("|online")); },
                           kWait);
}

/// A broker, the board "bench" and one service for it, up and taking commands.
struct OneBoard {
    [[nodiscard]] bool start()
    {
        if (!broker.start() || !QTest::qWaitFor([this] { return board.ready(); }, kWait))
            return false;
        configFile = WriteConfig(dir, QStringLiteral("one"), broker, {&board}, mqttExtra);
        running = std::make_unique<Service>(configFile);
        return QTest::qWaitFor([this] { return running->connections() == 1; }, kWait) &&
               Online(broker, board.name);
    }
    [[nodiscard]] Service& service() const { return *running; }

    MosquittoBroker broker;
    Board board{QStringLiteral("bench")};
    QByteArray mqttExtra; ///< more keys for [mqtt]
    QTemporaryDir dir;
    QString configFile;
    std::unique_ptr<Service> running;
};

/// The topic of every retained message under `filter`, read by mosquitto_sub
/// --retained-only, which the broker answers at once with what it keeps.
QStringList Retained(quint16 port, const QString& filter)
{
    QProcess sub;
    sub.start(QStringLiteral("mosquitto_sub"),
              {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
               QString::number(port), QStringLiteral("-t"), filter,
               QStringLiteral("--retained-only"), QStringLiteral("-W"), QStringLiteral("1"),
               QStringLiteral("-F"), QStringLiteral("%t")});
    sub.waitForFinished(10000);
    return QString::fromUtf8(sub.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

void Rewrite(const QString& configFile, const QByteArray& from, const QByteArray& to)
{
    QFile file(configFile);
    file.open(QIODevice::ReadOnly);
    QByteArray text = file.readAll();
    file.close();
    text.replace(from, to);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
}

QString Expected(const QString& name)
{
    QFile file(QStringLiteral(EXPECTED_DIR "/") + name);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

/// The first board's `mqtt` field in the service's API.
QJsonValue MqttField(const Service& service)
{
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(service.url() + "/api/v1/boards")));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(kWait);
    reply->deleteLater();
    return QJsonDocument::fromJson(reply->readAll())
        .object()
        .value(QStringLiteral("boards"))
        .toArray()
        .at(0)
        .toObject()
        .value(QStringLiteral("mqtt"));
}

/// The protocol level of a CONNECT packet, once enough of it has come.
std::optional<int> ProtocolLevel(const QByteArray& packet)
{
    // The packet type, its remaining length (1 to 4 bytes), the protocol name, then the level.
    qsizetype at = 1;
    while (at < packet.size() && (uchar(packet.at(at)) & 0x80) != 0)
        ++at;
    ++at;
    if (packet.size() < at + 2)
        return std::nullopt;
    const qsizetype level = at + 2 + ((uchar(packet.at(at)) << 8) | uchar(packet.at(at + 1)));
    if (packet.size() <= level)
        return std::nullopt;
    return uchar(packet.at(level));
}

/// A broker that speaks only MQTT 3.1.1, as Aedes or an older RabbitMQ: in front of a real one,
/// it answers a CONNECT for protocol level 5 with `refusal` and closes, and passes any other
/// connection through whole.
class Mqtt311Only : public QObject {
public:
    Mqtt311Only(quint16 upstream, QByteArray refusal)
        : upstream_(upstream), refusal_(std::move(refusal))
    {
        connect(&server_, &QTcpServer::newConnection, this, &Mqtt311Only::accept);
        (void)server_.listen(QHostAddress::LocalHost, 0);
    }
    [[nodiscard]] QByteArray url() const
    {
        return "mqtt://127.0.0.1:" + QByteArray::number(server_.serverPort());
    }
    /// Closes every connection that goes through, as a broker's restart would.
    void dropAll()
    {
        for (QTcpSocket* socket : findChildren<QTcpSocket*>())
            socket->abort();
    }

    int refused = 0; ///< CONNECTs for level 5
    int passed = 0;  ///< CONNECTs for another level

private:
    void accept()
    {
        while (QTcpSocket* client = server_.nextPendingConnection()) {
            client->setParent(this);
            auto waiting = std::make_shared<QByteArray>();
            connect(client, &QTcpSocket::readyRead, this, [this, client, waiting] {
                auto* upstream = client->findChild<QTcpSocket*>();
                if (upstream && upstream->state() == QAbstractSocket::ConnectedState) {
                    upstream->write(client->readAll());
                    return;
                }
                *waiting += client->readAll();
                if (upstream)
                    return;
                const std::optional<int> level = ProtocolLevel(*waiting);
                if (!level)
                    return;
                if (*level == 5) {
                    ++refused;
                    client->write(refusal_);
                    client->disconnectFromHost();
                    return;
                }
                ++passed;
                upstream = new QTcpSocket(client);
                connect(upstream, &QTcpSocket::connected, this,
                        [upstream, waiting] { upstream->write(std::exchange(*waiting, {})); });
                connect(upstream, &QTcpSocket::readyRead, this,
                        [client, upstream] { client->write(upstream->readAll()); });
                connect(upstream, &QTcpSocket::disconnected, client,
                        &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, upstream,
                        &QTcpSocket::disconnectFromHost);
                upstream->connectToHost(QHostAddress::LocalHost, upstream_);
            });
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        }
    }

    QTcpServer server_;
    quint16 upstream_;
    QByteArray refusal_;
};

} // namespace

class TestMqttService : public QObject {
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void cycleTakesItsLength_data();
    void cycleTakesItsLength();
    void invertedRelayShowsItsLoad();
    void brokerLostSwitchesMarkedRelaysOff();
    void brokerBackInTimeSwitchesNothing();
    void brokerNeverReachedSwitchesMarkedRelaysOff();
    void reloadDuringAnOutage_data();
    void reloadDuringAnOutage();
    void discoveryAndHomeAssistantRestart();
    void brokerRestartAndKilledService();
    void twoServicesOnOneBroker();
    void removedBoardIsCleared();
    void removedBoardOrRelayLeavesNoRetainedTopic();
    void slowLookupBlocksNothing();
    void oneBoardNameIsOneBoard();
    void brokerWithoutMqtt5_data();
    void brokerWithoutMqtt5();
    void apiSaysWhyTheBrokerIsAway_data();
    void apiSaysWhyTheBrokerIsAway();
};

void TestMqttService::commands_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("retain");
    QTest::addColumn<QStringList>("atBoard");
    QTest::addColumn<QString>("stateTopic");
    QTest::addColumn<QStringList>("published"); // "retained|qos|payload", after the first
    QTest::addColumn<QString>("logged");

    const QStringList none;
    QTest::newRow("on") << "relay/5/set" << QByteArray("ON") << false << QStringList{"relay 5 on"}
                        << "relay/5/state" << QStringList{"0|1|ON"} << "";
    QTest::newRow("off") << "relay/5/set" << QByteArray("OFF") << false
                         << QStringList{"relay 5 off"} << "relay/5/state" << QStringList{"0|1|OFF"}
                         << "";
    QTest::newRow("toggle") << "relay/7/set" << QByteArray("TOGGLE") << false
                            << QStringList{"relay 7 on"} << "relay/7/state" << QStringList{"0|1|ON"}
                            << "";
    QTest::newRow("empty payload publishes again")
        << "relay/5/set" << QByteArray() << false << none << "relay/5/state"
        << QStringList{"0|1|OFF"} << "";
    QTest::newRow("retained on is ignored")
        << "relay/5/set" << QByteArray("ON") << true << none << "relay/5/state" << none
        << "ignored a retained command on quenvor/bench/relay/5/set";
    QTest::newRow("bad payload") << "relay/5/set" << QByteArray("MAYBE") << false << none
                                 << "relay/5/state" << none << "\"MAYBE\" is not ON, OFF or TOGGLE";
    QTest::newRow("relay 0") << "relay/0/set" << QByteArray("ON") << false << none
                             << "relay/0/state" << none << "relay must be 1 to 16, not \"0\"";
    QTest::newRow("relay 17") << "relay/17/set" << QByteArray("ON") << false << none
                              << "relay/17/state" << none << "relay must be 1 to 16, not \"17\"";
    QTest::newRow("pulse with the default")
        << "relay/3/pulse" << QByteArray("PRESS") << false
        << QStringList{"relay 3 on", "relay 3 off"} << "relay/3/state"
        << QStringList{"0|1|ON", "0|1|OFF"} << "";
    QTest::newRow("pulse in milliseconds")
        << "relay/3/pulse" << QByteArray("300") << false << QStringList{"relay 3 on", "relay 3 off"}
        << "relay/3/state" << QStringList{"0|1|ON", "0|1|OFF"} << "";
    QTest::newRow("bad pulse") << "relay/3/pulse" << QByteArray("-5") << false << none
                               << "relay/3/state" << none << "is not PRESS or a length";
    QTest::newRow("cycle in milliseconds")
        << "relay/3/cycle" << QByteArray("100") << false << QStringList{"relay 3 off", "relay 3 on"}
        << "relay/3/state" << QStringList{"0|1|OFF", "0|1|ON"} << "";
    QTest::newRow("cycle with the default")
        << "relay/3/cycle" << QByteArray("PRESS") << false
        << QStringList{"relay 3 off", "relay 3 on"} << "relay/3/state"
        << QStringList{"0|1|OFF", "0|1|ON"} << "";
    QTest::newRow("cycle of nothing")
        << "relay/3/cycle" << QByteArray("0") << false << none << "relay/3/state" << none
        << "\"0\" is not PRESS or a length of 1 to 86400000 milliseconds";
    QTest::newRow("cycle over a day")
        << "relay/3/cycle" << QByteArray("86400001") << false << none << "relay/3/state" << none
        << "\"86400001\" is not PRESS or a length of 1 to 86400000 milliseconds";
    QTest::newRow("cycle in words") << "relay/3/cycle" << QByteArray("2s") << false << none
                                    << "relay/3/state" << none << "\"2s\" is not PRESS";
    QTest::newRow("cycle of relay 17")
        << "relay/17/cycle" << QByteArray("PRESS") << false << none << "relay/17/state" << none
        << "relay must be 1 to 16, not \"17\"";
    QTest::newRow("all on") << "all/set" << QByteArray("ON") << false << QStringList{"all on"}
                            << "relay/12/state" << QStringList{"0|1|ON"} << "";
}

void TestMqttService::commands()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(bool, retain);
    QFETCH(QStringList, atBoard);
    QFETCH(QString, stateTopic);
    QFETCH(QStringList, published);
    QFETCH(QString, logged);

    OneBoard one;
    QVERIFY(one.start());

    const QString state = QStringLiteral("quenvor/bench/") + stateTopic;
    Subscriber subscriber(one.broker.port(), {QStringLiteral("quenvor/bench/relay/+/state")});
    subscriber.announce();
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.ready(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.on(QStringLiteral("quenvor/bench/relay/16/state")).size(),
                              1, kWait);
    // Retained, or live when the subscriber came while the states were being sent.
    if (stateTopic != QLatin1String("relay/0/state") &&
        stateTopic != QLatin1String("relay/17/state")) {
        QCOMPARE(subscriber.on(state).size(), 1);
        QCOMPARE(subscriber.on(state).constFirst().mid(1), QStringLiteral("|1|OFF"));
    }
    // Off at start; "off" comes back as a change only when something was on.
    if (topic == QLatin1String("relay/5/set") && payload == "OFF") {
        QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/5/set"), "ON"));
        QTRY_COMPARE_WITH_TIMEOUT(one.board.commands().size(), 1, kWait);
        atBoard.prepend(QStringLiteral("relay 5 on"));
        published.prepend(QStringLiteral("0|1|ON"));
    }

    QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/") + topic, payload, retain));
    if (!published.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.on(state).mid(1), published, kWait);
    // A command after it, so that what did not happen is known not to have happened.
    QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/16/set"), "TOGGLE"));
    QTRY_COMPARE_WITH_TIMEOUT(one.board.commands().size(), atBoard.size() + 1, kWait);
    QVERIFY2(one.board.commands().constLast().startsWith(QLatin1String("relay 16 ")),
             qPrintable(one.board.commands().join(u',')));
    QCOMPARE(one.board.commands().mid(0, atBoard.size()), atBoard);
    QCOMPARE(subscriber.on(state).mid(1), published);
    if (!logged.isEmpty())
        QVERIFY2(one.service().log.contains(logged.toUtf8()), one.service().log.constData());
}

void TestMqttService::cycleTakesItsLength_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("byDefault"); // the board's 1.5 s, else 100 ms

    QTest::newRow("PRESS takes cycle-default") << QByteArray("PRESS") << true;
    QTest::newRow("milliseconds") << QByteArray("100") << false;
}

void TestMqttService::cycleTakesItsLength()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, byDefault);

    OneBoard one;
    QVERIFY(one.start());
    const QString state = QStringLiteral("quenvor/bench/relay/3/state");
    Subscriber subscriber(one.broker.port(), {state});
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.on(state).size(), 1, kWait);
    QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/3/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(state), QStringLiteral("0|1|ON"), kWait);

    // When each command reached the board, as the board's output comes.
    QElapsedTimer clock;
    clock.start();
    QList<qint64> seen;
    QObject::connect(&one.board.process.process, &QProcess::readyReadStandardOutput,
                     &one.board.process.process, [&] {
                         while (seen.size() < one.board.commands().size())
                             seen << clock.elapsed();
                     });
    QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/3/cycle"), payload));
    QTRY_COMPARE_WITH_TIMEOUT(one.board.commands(),
                              (QStringList{"relay 3 on", "relay 3 off", "relay 3 on"}), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.on(state).mid(1),
                              (QStringList{"0|1|ON", "0|1|OFF", "0|1|ON"}), kWait);
    QCOMPARE(seen.size(), 3);
    // Wide margins: the board's output may come late, but never a second early.
    const qint64 off = seen[2] - seen[1];
    qInfo("off for %lld ms as the board's output came", off);
    if (byDefault)
        QVERIFY2(off >= 1000, qPrintable(QString::number(off)));
    else
        QVERIFY2(off < 1000, qPrintable(QString::number(off)));
}

void TestMqttService::invertedRelayShowsItsLoad()
{
    OneBoard one;
    one.board.extra = "invert.6 = yes\n";
    QVERIFY(one.start());
    const QString state = QStringLiteral("quenvor/bench/relay/6/state");
    Subscriber subscriber(one.broker.port(), {state});
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.on(state).size(), 1, kWait);
    // Its load is off after on-connect = off: the coil is held.
    QCOMPARE(subscriber.on(state).constFirst().mid(1), QStringLiteral("|1|OFF"));
    const qsizetype before = one.board.process.Shown().size();
    const auto sent = [&] { return one.board.process.Shown().mid(before); };

    QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/6/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(sent(), QStringList{"relay 6 off"}, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.on(state).mid(1), QStringList{"0|1|ON"}, kWait);

    // A power cycle takes the load's power away and gives it back.
    QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/6/cycle"), "100"));
    QTRY_COMPARE_WITH_TIMEOUT(sent(), (QStringList{"relay 6 off", "relay 6 on", "relay 6 off"}),
                              kWait);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.on(state).mid(1),
                              (QStringList{"0|1|ON", "0|1|OFF", "0|1|ON"}), kWait);
}

void TestMqttService::brokerLostSwitchesMarkedRelaysOff()
{
    OneBoard one;
    one.board.extra = "on-broker-lost.3 = off\non-broker-lost.4 = off\non-broker-lost.5 = leave\n";
    one.mqttExtra = "broker-lost-after = 1s\n";
    QVERIFY(one.start());
    for (const char* relay : {"3", "4", "5", "6"})
        QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/%1/set").arg(relay),
                        "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(one.board.commands().size(), 4, kWait);

    QElapsedTimer away;
    away.start();
    one.broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(one.board.commands().size(), 6, kWait);
    const qint64 after = away.elapsed();
    qInfo("the marked relays went off %lld ms after the broker was stopped", after);
    QVERIFY2(after >= 1000, qPrintable(QString::number(after)));
    QStringList offs = one.board.commands().mid(4);
    offs.sort();
    QCOMPARE(offs, (QStringList{"relay 3 off", "relay 4 off"}));
    QVERIFY2(one.service().log.contains("board bench has been without the broker for 1 s; "
                                        "switching off relays 3, 4 (on-broker-lost = off)"),
             one.service().log.constData());

    // Back, and no second time for the same outage.
    QVERIFY(one.broker.start());
    QTRY_COMPARE_WITH_TIMEOUT(one.service().connections(), 2, kWait);
    Subscriber states(one.broker.port(), {QStringLiteral("quenvor/bench/relay/+/state")});
    const QList<std::pair<int, QString>> expected{{3, "OFF"}, {4, "OFF"}, {5, "ON"}, {6, "ON"}};
    for (const auto& [relay, shown] : expected)
        QTRY_COMPARE_WITH_TIMEOUT(
            states.last(QStringLiteral("quenvor/bench/relay/%1/state").arg(relay)).mid(1),
            QStringLiteral("|1|") + shown, kWait);
    QCOMPARE(one.board.commands().size(), 6);
    QCOMPARE(one.service().log.count("switching off"), 1);
    QVERIFY(one.service().log.contains("board bench has the broker again"));
}

void TestMqttService::brokerBackInTimeSwitchesNothing()
{
    // A second service on a broker of its own, stopped later and with a longer delay: once its
    // fail-safe has run, the first service's delay has passed too.
    OneBoard one;
    one.board.extra = "on-broker-lost.3 = off\n";
    one.mqttExtra = "broker-lost-after = 3s\n";
    OneBoard witness;
    witness.board.extra = one.board.extra;
    witness.mqttExtra = "broker-lost-after = 4s\n";
    QVERIFY(one.start());
    QVERIFY(witness.start());
    for (OneBoard* each : {&one, &witness})
        QVERIFY(Publish(each->broker.port(), QStringLiteral("quenvor/bench/relay/3/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(one.board.commands(), QStringList{"relay 3 on"}, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(witness.board.commands(), QStringList{"relay 3 on"}, kWait);

    QElapsedTimer away;
    away.start();
    one.broker.stop();
    QVERIFY(one.broker.start());
    witness.broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(one.service().connections(), 2, kWait);
    qInfo("the broker was back after %lld ms", away.elapsed());
    QTRY_COMPARE_WITH_TIMEOUT(witness.board.commands(), (QStringList{"relay 3 on", "relay 3 off"}),
                              kWait);
    QCOMPARE(one.board.commands(), QStringList{"relay 3 on"});
    QVERIFY2(!one.service().log.contains("switching off"), one.service().log.constData());
}

void TestMqttService::brokerNeverReachedSwitchesMarkedRelaysOff()
{
    OneBoard one;
    one.board.extra = "on-connect.3 = restore\non-broker-lost.3 = off\n";
    one.mqttExtra = "broker-lost-after = 1s\n";
    QVERIFY(one.start());
    QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/3/set"), "ON"));
    // Relay by relay at the start (the power-up differs between relays), then this.
    QTRY_COMPARE_WITH_TIMEOUT(one.board.commands().value(one.board.commands().size() - 1),
                              QStringLiteral("relay 3 on"), kWait);
    one.running.reset();
    one.broker.stop();

    // Started again without a broker: the relay comes back on, then goes off for want of it.
    const qsizetype before = one.board.process.Shown().size();
    const auto sent = [&] { return one.board.process.Shown().mid(before); };
    QElapsedTimer started;
    started.start();
    one.running = std::make_unique<Service>(one.configFile);
    QTRY_VERIFY_WITH_TIMEOUT(sent().contains(QStringLiteral("relay 3 on")), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(sent().value(sent().size() - 1), QStringLiteral("relay 3 off"),
                              kWait);
    QVERIFY2(started.elapsed() >= 1000, qPrintable(QString::number(started.elapsed())));
    QVERIFY2(sent().indexOf(QStringLiteral("relay 3 on")) <
                 sent().lastIndexOf(QStringLiteral("relay 3 off")),
             qPrintable(sent().join(u',')));
    QVERIFY2(one.service().log.contains("switching off relay 3 (on-broker-lost = off)"),
             one.service().log.constData());
}

void TestMqttService::reloadDuringAnOutage_data()
{
    QTest::addColumn<QByteArray>("boardKeys");
    QTest::addColumn<QByteArray>("mqttKeys");
    QTest::addColumn<QByteArrayList>("from"); // what the reload rewrites
    QTest::addColumn<QByteArrayList>("to");

    const QByteArray marked = "on-broker-lost.3 = off\n";
    QTest::newRow("a shorter delay")
        << marked << QByteArray("broker-lost-after = 1h\n")
        << QByteArrayList{"broker-lost-after = 1h"} << QByteArrayList{"broker-lost-after = 2s"};
    // The MQTT side is built again; the outage goes on in the new one.
    QTest::newRow("a shorter delay and a new discovery prefix")
        << marked << QByteArray("broker-lost-after = 1h\n")
        << QByteArrayList{"broker-lost-after = 1h", "discovery = homeassistant"}
        << QByteArrayList{"broker-lost-after = 2s", "discovery = homeassistant2"};
    QTest::newRow("a relay newly marked") << QByteArray() << QByteArray("broker-lost-after = 2s\n")
                                          << QByteArrayList{"cycle-default = 1500ms\n"}
                                          << QByteArrayList{"cycle-default = 1500ms\n" + marked};
}

void TestMqttService::reloadDuringAnOutage()
{
    QFETCH(QByteArray, boardKeys);
    QFETCH(QByteArray, mqttKeys);
    QFETCH(QByteArrayList, from);
    QFETCH(QByteArrayList, to);

    OneBoard one;
    one.board.extra = boardKeys;
    one.mqttExtra = mqttKeys;
    QVERIFY(one.start());
    QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/3/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(one.board.commands(), QStringList{"relay 3 on"}, kWait);

    one.broker.stop();
    // Two attempts to reach it again have failed: the outage is three seconds old or more.
    QTRY_COMPARE_WITH_TIMEOUT(one.service().log.count("cannot reach the broker"), 2, kWait);
    QCOMPARE(one.board.commands(), QStringList{"relay 3 on"});
    for (qsizetype i = 0; i < from.size(); ++i)
        Rewrite(one.configFile, from[i], to[i]);
    QElapsedTimer reloaded;
    reloaded.start();
    one.service().hangUp();
    QTRY_COMPARE_WITH_TIMEOUT(one.board.commands(), (QStringList{"relay 3 on", "relay 3 off"}),
                              kWait);
    // Counted from the reload it would be two seconds away.
    qInfo("off %lld ms after the reload", reloaded.elapsed());
    QVERIFY2(reloaded.elapsed() < 1500, qPrintable(QString::number(reloaded.elapsed())));
    QVERIFY(one.service().log.contains("configuration reloaded"));
    QVERIFY2(one.service().log.contains("switching off relay 3 (on-broker-lost = off)"),
             one.service().log.constData());
}

void TestMqttService::discoveryAndHomeAssistantRestart()
{
    OneBoard one;
    QVERIFY(one.start());

    Subscriber configs(one.broker.port(), {QStringLiteral("homeassistant/+/+/config")});
    QTRY_COMPARE_WITH_TIMEOUT(configs.lines.size(), 50, kWait);
    const QString topic = QStringLiteral("homeassistant/switch/quenvor_bench_5/config");
    QCOMPARE(configs.on(topic).size(), 1);
    const QString line = configs.on(topic).constFirst();
    // Retained, or live when the subscriber came while they were sent; QoS 1 either way.
    QVERIFY2(line.mid(1).startsWith(QLatin1String("|1|")), qPrintable(line));
    QJsonObject expected =
        QJsonDocument::fromJson(Expected(QStringLiteral("switch_bench_5.json")).toUtf8()).object();
    QJsonObject actual = QJsonDocument::fromJson(line.mid(4).toUtf8()).object();
    // The stored one names a fixed version.
    for (QJsonObject* object : {&expected, &actual}) {
        for (const char* block : {"device", "origin"}) {
            QJsonObject inner = object->value(QLatin1String(block)).toObject();
            inner.remove(QStringLiteral("sw_version"));
            object->insert(QLatin1String(block), inner);
        }
    }
    QCOMPARE(actual, expected);
    // The power cycle button is there for the same device, hidden until enabled.
    const QString cycleLine =
        configs.last(QStringLiteral("homeassistant/button/quenvor_bench_5_cycle/config"));
    const QJsonObject cycle = QJsonDocument::fromJson(cycleLine.mid(4).toUtf8()).object();
    QCOMPARE(cycle.value(QStringLiteral("enabled_by_default")), QJsonValue(false));
    QCOMPARE(cycle.value(QStringLiteral("payload_press")), QStringLiteral("PRESS"));
    QCOMPARE(cycle.value(QStringLiteral("command_topic")),
             QStringLiteral("quenvor/bench/relay/5/cycle"));
    QCOMPARE(
        cycle.value(QStringLiteral("device")),
        QJsonDocument::fromJson(line.mid(4).toUtf8()).object().value(QStringLiteral("device")));

    // Home Assistant restarted: everything again, including the states.
    Subscriber states(one.broker.port(), {QStringLiteral("quenvor/bench/relay/1/state")});
    QTRY_COMPARE_WITH_TIMEOUT(states.lines.size(), 1, kWait);
    QVERIFY(Publish(one.broker.port(), QStringLiteral("homeassistant/status"), "online"));
    QTRY_COMPARE_WITH_TIMEOUT(configs.lines.size(), 100, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(states.lines.size(), 2, kWait);
    QCOMPARE(configs.on(topic).constLast(), QStringLiteral("0|1|") + line.mid(4));
}

void TestMqttService::brokerRestartAndKilledService()
{
    OneBoard one;
    QVERIFY(one.start());
    QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/2/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(one.board.commands(), QStringList{"relay 2 on"}, kWait);

    // The broker keeps nothing across the restart; the service publishes it all again.
    one.broker.stop();
    QVERIFY(one.broker.start());
    QTRY_COMPARE_WITH_TIMEOUT(one.service().connections(), 2, kWait);
    {
        Subscriber subscriber(one.broker.port(), {QStringLiteral("quenvor/bench/#")});
        // Retained, or live if this subscriber was quicker than the service.
        QTRY_COMPARE_WITH_TIMEOUT(
            subscriber.last(QStringLiteral("quenvor/bench/relay/2/state")).mid(1),
            QStringLiteral("|1|ON"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(QStringLiteral("quenvor/bench/status")).mid(1),
                                  QStringLiteral("|1|online"), kWait);
        QVERIFY(Publish(one.broker.port(), QStringLiteral("quenvor/bench/relay/2/set"), "OFF"));
        QTRY_COMPARE_WITH_TIMEOUT(one.board.commands(), (QStringList{"relay 2 on", "relay 2 off"}),
                                  kWait);
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.last(QStringLiteral("quenvor/bench/relay/2/state")),
                                  QStringLiteral("0|1|OFF"), kWait);
    }

    Subscriber status(one.broker.port(), {QStringLiteral("quenvor/bench/status")});
    QTRY_COMPARE_WITH_TIMEOUT(status.last(QStringLiteral("quenvor/bench/status")),
                              QStringLiteral("1|1|online"), kWait);
    ::kill(pid_t(one.service().process.processId()), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(status.last(QStringLiteral("quenvor/bench/status")),
                              QStringLiteral("0|1|offline"), kWait);
    // Kept for whoever comes later.
    Subscriber late(one.broker.port(), {QStringLiteral("quenvor/bench/status")});
    QTRY_COMPARE_WITH_TIMEOUT(late.last(QStringLiteral("quenvor/bench/status")),
                              QStringLiteral("1|1|offline"), kWait);
}

void TestMqttService::twoServicesOnOneBroker()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Board bench(QStringLiteral("bench"));
    Board shelf(QStringLiteral("shelf"));
    QTRY_VERIFY_WITH_TIMEOUT(bench.ready() && shelf.ready(), kWait);
    QTemporaryDir dir;
    Service first(WriteConfig(dir, QStringLiteral("first"), broker, {&bench}));
    Service second(WriteConfig(dir, QStringLiteral("second"), broker, {&shelf}));
    QTRY_COMPARE_WITH_TIMEOUT(first.connections(), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(second.connections(), 1, kWait);
    QVERIFY(Online(broker, QStringLiteral("bench")));
    QVERIFY(Online(broker, QStringLiteral("shelf")));

    QVERIFY(Publish(broker.port(), QStringLiteral("quenvor/shelf/relay/9/set"), "ON"));
    QVERIFY(Publish(broker.port(), QStringLiteral("quenvor/bench/relay/4/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(shelf.commands(), QStringList{"relay 9 on"}, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(bench.commands(), QStringList{"relay 4 on"}, kWait);

    Subscriber configs(broker.port(), {QStringLiteral("homeassistant/switch/+/config")});
    QTRY_COMPARE_WITH_TIMEOUT(configs.lines.size(), 32, kWait);
    const auto device = [&](const QString& board) {
        const QString line =
            configs.last(QStringLiteral("homeassistant/switch/quenvor_%1_1/config").arg(board));
        return QJsonDocument::fromJson(line.mid(4).toUtf8())
            .object()
            .value(QStringLiteral("device"))
            .toObject();
    };
    QCOMPARE(device(QStringLiteral("bench")).value(QStringLiteral("identifiers")).toArray().first(),
             QStringLiteral("quenvor_bench"));
    QCOMPARE(device(QStringLiteral("shelf")).value(QStringLiteral("identifiers")).toArray().first(),
             QStringLiteral("quenvor_shelf"));
    QCOMPARE(device(QStringLiteral("shelf")).value(QStringLiteral("name")),
             QStringLiteral("shelf"));

    // A clean stop says "offline" itself (a last will is only for connections that die).
    Subscriber status(broker.port(), {QStringLiteral("quenvor/+/status")});
    QTRY_COMPARE_WITH_TIMEOUT(status.lines.size(), 2, kWait);
    first.process.terminate();
    QVERIFY(first.process.waitForFinished(kWait));
    QCOMPARE(first.process.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(status.last(QStringLiteral("quenvor/bench/status")),
                              QStringLiteral("0|1|offline"), kWait);
    QCOMPARE(status.on(QStringLiteral("quenvor/shelf/status")), QStringList{"1|1|online"});
}

void TestMqttService::removedBoardIsCleared()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Board bench(QStringLiteral("bench"));
    Board shelf(QStringLiteral("shelf"));
    Board other(QStringLiteral("other"));
    QTRY_VERIFY_WITH_TIMEOUT(bench.ready() && shelf.ready() && other.ready(), kWait);
    QTemporaryDir dir;
    // Another service's board must survive this one's cleaning.
    Service neighbour(WriteConfig(dir, QStringLiteral("neighbour"), broker, {&other}));
    QTRY_COMPARE_WITH_TIMEOUT(neighbour.connections(), 1, kWait);
    {
        Service service(WriteConfig(dir, QStringLiteral("one"), broker, {&bench, &shelf}));
        QTRY_COMPARE_WITH_TIMEOUT(service.connections(), 2, kWait);
        Subscriber configs(broker.port(), {QStringLiteral("homeassistant/+/+/config")});
        QTRY_COMPARE_WITH_TIMEOUT(configs.lines.size(), 3 * 50, kWait);
    }
    // The same service started again without "shelf".
    Service service(WriteConfig(dir, QStringLiteral("one"), broker, {&bench}));
    QTRY_COMPARE_WITH_TIMEOUT(service.connections(), 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(service.log.contains("clearing board shelf"), kWait);

    Subscriber after(broker.port(), {QStringLiteral("homeassistant/+/+/config"),
                                     QStringLiteral("quenvor/+/status")});
    after.announce();
    QTRY_VERIFY_WITH_TIMEOUT(after.ready(), kWait);
    // Whatever this subscriber saw of "shelf" ends with the clearing (an empty message).
    const auto shelfGone = [&] {
        for (const QString& line : after.lines) {
            const QString topic = line.section(u'|', 0, 0);
            if (topic.contains(QLatin1String("shelf")) && !after.last(topic).endsWith(u'|'))
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(shelfGone(), kWait);
    Subscriber late(broker.port(), {QStringLiteral("homeassistant/+/+/config"),
                                    QStringLiteral("quenvor/+/status")});
    late.announce();
    QTRY_VERIFY_WITH_TIMEOUT(late.ready(), kWait);
    QCOMPARE(late.lines.filter(QStringLiteral("shelf")), QStringList());
    QCOMPARE(late.lines.filter(QStringLiteral("quenvor_bench")).size(), 50);
    QCOMPARE(late.lines.filter(QStringLiteral("quenvor_other")).size(), 50);
    QCOMPARE(late.last(QStringLiteral("quenvor/other/status")), QStringLiteral("1|1|online"));
}

void TestMqttService::removedBoardOrRelayLeavesNoRetainedTopic()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Board bench(QStringLiteral("bench"));
    Board shelf(QStringLiteral("shelf"));
    Board spare(QStringLiteral("spare"));
    QTRY_VERIFY_WITH_TIMEOUT(bench.ready() && shelf.ready() && spare.ready(), kWait);
    QTemporaryDir dir;
    const QString config =
        WriteConfig(dir, QStringLiteral("one"), broker, {&bench, &shelf, &spare});
    // Each reading takes the broker's answer plus a second; waited for by the clock.
    const auto topicsOf = [&](const QString& board, qsizetype count) {
        QDeadlineTimer deadline(kWait);
        QStringList topics;
        do {
            topics = Retained(broker.port(), QStringLiteral("#")).filter(board);
        } while (topics.size() != count && !deadline.hasExpired());
        return topics;
    };
    // Status, link and owner, sixteen relays, fifty discovery entries.
    constexpr qsizetype All = 69;
    {
        Service service(config);
        QTRY_COMPARE_WITH_TIMEOUT(service.connections(), 3, kWait);
        QCOMPARE(topicsOf(QStringLiteral("shelf"), All).size(), All);

        // Removed by a reload.
        Rewrite(config, shelf.section(), {});
        service.hangUp();
        QTRY_VERIFY_WITH_TIMEOUT(service.log.contains("configuration reloaded"), kWait);
        QCOMPARE(topicsOf(QStringLiteral("shelf"), 0), QStringList());
        QCOMPARE(topicsOf(QStringLiteral("bench"), All).size(), All);

        // Eight relays where there were sixteen: what was kept for relays 9 to 16 goes.
        const QByteArray before = spare.section();
        spare.extra = "type = lcus\nrelays = 8\n";
        Rewrite(config, before, spare.section());
        service.hangUp();
        QTRY_COMPARE_WITH_TIMEOUT(service.log.count("configuration reloaded"), 2, kWait);
        // Status, link and owner, eight relays, twenty-six discovery entries.
        const QStringList narrowed = topicsOf(QStringLiteral("spare"), 37);
        static const QRegularExpression beyond(
            QStringLiteral("(relay/|quenvor_spare_)(9|1[0-6])[/_]"));
        QVERIFY2(narrowed.filter(beyond).isEmpty(), qPrintable(narrowed.join(u' ')));
        QCOMPARE(narrowed.size(), 37);
    }
    // Removed while the service was stopped.
    Rewrite(config, spare.section(), {});
    Service service(config);
    QTRY_COMPARE_WITH_TIMEOUT(service.connections(), 1, kWait);
    QCOMPARE(topicsOf(QStringLiteral("spare"), 0), QStringList());
    QCOMPARE(topicsOf(QStringLiteral("bench"), All).size(), All);
}

void TestMqttService::slowLookupBlocksNothing()
{
#ifndef SLOW_LOOKUP_PATH
    QSKIP("needs a preloadable resolver");
#else
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Board bench(QStringLiteral("bench"));
    Board shelf(QStringLiteral("shelf"));
    QTRY_VERIFY_WITH_TIMEOUT(bench.ready() && shelf.ready(), kWait);
    QTemporaryDir dir;
    const QString config = WriteConfig(dir, QStringLiteral("one"), broker, {&bench, &shelf});
    // The broker by a name that takes 8 s to resolve.
    Rewrite(config, "broker = mqtt://127.0.0.1:", "broker = mqtt://localhost:");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(SLOW_LOOKUP_PATH));
    environment.insert(QStringLiteral("QUENVOR_SLOW_LOOKUP"), QStringLiteral("localhost"));
    environment.insert(QStringLiteral("QUENVOR_SLOW_LOOKUP_MS"), QStringLiteral("8000"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) +
                           QStringLiteral(":verify_asan_link_order=0"));
    Service service(config, environment);
    QTRY_VERIFY_WITH_TIMEOUT(!service.url().isEmpty(), kWait);

    QNetworkAccessManager manager;
    qint64 slowest = 0;
    int answered = 0;
    const auto ask = [&] {
        QElapsedTimer timer;
        timer.start();
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(service.url() + "/api/v1/boards")));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(reply->isFinished() || finished.wait(kWait));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        reply->deleteLater();
        slowest = std::max(slowest, timer.elapsed());
        ++answered;
    };
    const auto askFor = [&](int ms) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms && !QTest::currentTestFailed())
            ask();
    };
    // A reload that takes a board off the broker while its connection is still looking up the
    // name.
    askFor(200);
    Rewrite(config, shelf.section(), {});
    service.hangUp();
    QElapsedTimer reload;
    reload.start();
    while (!service.log.contains("configuration reloaded") && reload.elapsed() < kWait)
        ask();
    askFor(300);
    QVERIFY2(service.log.contains("configuration reloaded"), service.log.constData());
    QCOMPARE(service.connections(), 0); // the lookups were still running throughout
    qInfo("%d requests during a slow lookup and a reload, the slowest answered in %lld ms",
          answered, slowest);
    QVERIFY(slowest < 100);

    QElapsedTimer stop;
    stop.start();
    service.process.terminate();
    QVERIFY(service.process.waitForFinished(kWait));
    qInfo("SIGTERM during a slow lookup: ended in %lld ms", stop.elapsed());
    QVERIFY(stop.elapsed() < 1000);
    QCOMPARE(service.process.exitCode(), 0);
#endif
}

void TestMqttService::oneBoardNameIsOneBoard()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    // Two boards on two machines, both configured as "bench".
    Board here(QStringLiteral("bench"));
    Board there(QStringLiteral("bench"));
    QTRY_VERIFY_WITH_TIMEOUT(here.ready() && there.ready(), kWait);
    QTemporaryDir dir;
    Service first(WriteConfig(dir, QStringLiteral("first"), broker, {&here}));
    QTRY_COMPARE_WITH_TIMEOUT(first.connections(), 1, kWait);
    QVERIFY(Online(broker, QStringLiteral("bench")));
    Service second(WriteConfig(dir, QStringLiteral("second"), broker, {&there}));
    QTRY_VERIFY_WITH_TIMEOUT(second.log.contains("board bench is served on the broker by service "
                                                 "first; not serving it on MQTT"),
                             kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!second.url().isEmpty(), kWait);
    // Its API says so beside the board; the first service's does not.
    const auto mqttNote = MqttField;
    QTRY_COMPARE_WITH_TIMEOUT(mqttNote(second).toObject().value(QStringLiteral("state")),
                              QJsonValue(QStringLiteral("not served")), kWait);
    QVERIFY(mqttNote(second)
                .toObject()
                .value(QStringLiteral("reason"))
                .toString()
                .contains(QStringLiteral("service first")));
    QCOMPARE(mqttNote(first).toObject().value(QStringLiteral("state")),
             QJsonValue(QStringLiteral("connected")));

    QVERIFY(Publish(broker.port(), QStringLiteral("quenvor/bench/relay/5/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(here.commands(), QStringList{"relay 5 on"}, kWait);
    // The second service's HTTP side keeps its board.
    QCOMPARE(there.commands(), QStringList());
    QCOMPARE(Retained(broker.port(), QStringLiteral("quenvor/bench/owner")),
             QStringList{QStringLiteral("quenvor/bench/owner")});

    // Once the first service is gone, the name is free and the second takes it.
    first.process.terminate();
    QVERIFY(first.process.waitForFinished(kWait));
    QTRY_VERIFY_WITH_TIMEOUT(second.log.contains("board bench is free on the broker; serving it"),
                             kWait);
    QVERIFY2(Online(broker, QStringLiteral("bench")), second.log.constData());
    QTRY_COMPARE_WITH_TIMEOUT(mqttNote(second).toObject().value(QStringLiteral("state")),
                              QJsonValue(QStringLiteral("connected")), kWait);
    QVERIFY(Publish(broker.port(), QStringLiteral("quenvor/bench/relay/6/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(there.commands(), QStringList{"relay 6 on"}, kWait);
    QCOMPARE(here.commands(), QStringList{"relay 5 on"});
}

void TestMqttService::brokerWithoutMqtt5_data()
{
    QTest::addColumn<QByteArray>("refusal");
    QTest::newRow("CONNACK 0x84, as MQTT 5 has it") << QByteArray("\x20\x03\x00\x84\x00", 5);
    QTest::newRow("a 3.1.1 CONNACK 1, as Aedes answers") << QByteArray("\x20\x02\x00\x01", 4);
}

void TestMqttService::brokerWithoutMqtt5()
{
    QFETCH(QByteArray, refusal);
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Mqtt311Only only311(broker.port(), refusal);
    Board board(QStringLiteral("bench"));
    QTRY_VERIFY_WITH_TIMEOUT(board.ready(), kWait);
    QTemporaryDir dir;
    const QString configFile = WriteConfig(dir, QStringLiteral("old"), broker, {&board});
    Rewrite(configFile, broker.url().toUtf8(), only311.url());
    Service service(configFile);

    QTRY_COMPARE_WITH_TIMEOUT(service.connections(), 1, kWait);
    QVERIFY2(Online(broker, QStringLiteral("bench")), service.log.constData());
    QVERIFY(only311.refused > 0);
    QVERIFY(service.log.contains("refuses MQTT 5; connecting with MQTT 3.1.1"));
    QTRY_VERIFY_WITH_TIMEOUT(!service.url().isEmpty(), kWait);
    QCOMPARE(MqttField(service).toObject().value(QStringLiteral("state")),
             QJsonValue(QStringLiteral("connected")));
    // Once refused, the next connections ask for 3.1.1 at once.
    const int refusals = only311.refused;

    QVERIFY(Publish(broker.port(), QStringLiteral("quenvor/bench/relay/5/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(board.commands(), QStringList{"relay 5 on"}, kWait);

    // 3.1.1 marks a retained message as such only when it replays it: a retained command is
    // obeyed as it comes, and never again.
    QVERIFY(Publish(broker.port(), QStringLiteral("quenvor/bench/relay/6/set"), "ON", true));
    QTRY_COMPARE_WITH_TIMEOUT(board.commands().size(), 2, kWait);
    QVERIFY(Publish(broker.port(), QStringLiteral("quenvor/bench/relay/6/set"), "OFF"));
    QTRY_COMPARE_WITH_TIMEOUT(board.commands().size(), 3, kWait);
    const int before = service.connections();
    only311.dropAll();
    QTRY_VERIFY_WITH_TIMEOUT(service.log.contains("ignored a retained command on "
                                                  "quenvor/bench/relay/6/set"),
                             kWait);
    QVERIFY(service.connections() > before);
    QCOMPARE(only311.refused, refusals);
    QVERIFY(Publish(broker.port(), QStringLiteral("quenvor/bench/relay/16/set"), "ON"));
    QTRY_COMPARE_WITH_TIMEOUT(board.commands().size(), 4, kWait);
    QCOMPARE(board.commands(),
             (QStringList{"relay 5 on", "relay 6 on", "relay 6 off", "relay 16 on"}));
}

void TestMqttService::apiSaysWhyTheBrokerIsAway_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<QByteArray>("brokerConfig");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("logged");
    QTest::newRow("nothing listens")
        << false << QByteArray("allow_anonymous true\n") << "unreachable"
        << "cannot reach the broker 127.0.0.1:%1: ";
    QTest::newRow("anonymous refused") << true << QByteArray("allow_anonymous false\n") << "refused"
                                       << "the broker 127.0.0.1:%1 refused the connection: ";
}

void TestMqttService::apiSaysWhyTheBrokerIsAway()
{
    QFETCH(bool, running);
    QFETCH(QByteArray, brokerConfig);
    QFETCH(QString, state);
    QFETCH(QString, logged);
    MosquittoBroker broker(brokerConfig);
    if (running)
        QVERIFY(broker.start());
    Board board(QStringLiteral("bench"));
    QTRY_VERIFY_WITH_TIMEOUT(board.ready(), kWait);
    QTemporaryDir dir;
    Service service(WriteConfig(dir, QStringLiteral("away"), broker, {&board}));
    QTRY_VERIFY_WITH_TIMEOUT(!service.url().isEmpty(), kWait);

    // While it fails, the board says how and why, naming the broker with its port.
    QTRY_COMPARE_WITH_TIMEOUT(MqttField(service).toObject().value(QStringLiteral("state")),
                              QJsonValue(state), kWait);
    const QString where = QStringLiteral("127.0.0.1:%1: ").arg(broker.port());
    const QString reason = MqttField(service).toObject().value(QStringLiteral("reason")).toString();
    QVERIFY2(reason.startsWith(where) && reason.size() > where.size(), qPrintable(reason));
    QVERIFY2(service.log.contains(logged.arg(broker.port()).toUtf8()), service.log.constData());
}

QTEST_GUILESS_MAIN(TestMqttService)
#include "tst_mqttservice.moc"
