#include "MqttBridge.h"

#include "StateEngine.h"

#include <QLoggingCategory>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(lcMqtt)

namespace quenvor::service {

namespace {

constexpr int kStateQos = 1;
// A broker that takes longer than this to accept a removed board's clearing is not waited for.
constexpr std::chrono::seconds kRetireLimit{10};

QByteArray StatePayload(const RelayView& relay)
{
    if (!relay.known)
        return "None";
    return relay.on ? "ON" : "OFF";
}

QByteArray LinkPayload(LinkState state)
{
    return state == LinkState::Open ? "online" : "offline";
}

DiscoveryBoard ForDiscovery(const BoardView& view)
{
    DiscoveryBoard board{view.name, {}};
    for (const RelayView& relay : view.relays)
        board.labels[relay.relay - 1] = relay.label;
    return board;
}

} // namespace

struct MqttBridge::BoardLink {
    QString name;
    BoardTopics topics;
    std::unique_ptr<MqttClient> client;
};

MqttBridge::MqttBridge(StateEngine& engine, Options options, QObject* parent)
    : QObject(parent), engine_(engine), options_(std::move(options))
{
    connect(&engine_, &StateEngine::relayChanged, this,
            [this](const QString& board, const RelayView& relay) {
                if (BoardLink* link = find(board))
                    publishRelay(*link, relay);
            });
    connect(&engine_, &StateEngine::linkChanged, this,
            [this](const QString& board, LinkState state, const QString&) {
                if (BoardLink* link = find(board))
                    publishLink(*link, state);
            });
    connect(&engine_, &StateEngine::boardsChanged, this, &MqttBridge::followBoards);
}

MqttBridge::~MqttBridge()
{
    for (const auto& link : links_) {
        link->client->publish(link->topics.status(), "offline", kStateQos, true);
        link->client->stop();
    }
}

void MqttBridge::start()
{
    followBoards();
}

MqttBridge::BoardLink* MqttBridge::find(const QString& board) const
{
    for (const auto& link : links_) {
        if (link->name == board)
            return link.get();
    }
    return nullptr;
}

MqttBridge::BoardLink* MqttBridge::indexHolder() const
{
    return links_.empty() ? nullptr : links_.front().get();
}

DiscoverySettings MqttBridge::discovery() const
{
    return {options_.settings.discovery, options_.settings.topic, options_.version};
}

QByteArray MqttBridge::indexTopic() const
{
    return (options_.settings.topic + QStringLiteral("/_services/") + options_.settings.serviceId).toUtf8();
}

void MqttBridge::followBoards()
{
    const QList<BoardView> boards = engine_.boards();
    // Boards gone from the configuration: what they published goes with them.
    for (auto it = links_.begin(); it != links_.end();) {
        const bool kept = std::any_of(boards.begin(), boards.end(),
                                      [&](const BoardView& b) { return b.name == (*it)->name; });
        if (kept) {
            ++it;
            continue;
        }
        qCInfo(lcMqtt).noquote() << "board" << (*it)->name << "left the configuration";
        if ((*it)->client->isConnected())
            clearBoard(*(*it)->client, (*it)->name);
        else
            uncleared_.append((*it)->name);
        retire(std::move((*it)->client));
        it = links_.erase(it);
    }
    for (const BoardView& board : boards) {
        if (BoardLink* link = find(board.name)) {
            // Labels may have changed.
            if (link->client->isConnected())
                publishBoard(*link);
            continue;
        }
        MqttConnectOptions connection;
        connection.broker = options_.settings.broker;
        connection.clientId = QStringLiteral("quenvord-%1-%2").arg(options_.settings.serviceId, board.name);
        connection.username = options_.settings.username;
        connection.password = options_.settings.password;
        connection.tlsCaFile = options_.settings.tlsCa;
        connection.keepAliveSeconds = options_.keepAliveSeconds;
        const BoardTopics topics(options_.settings.topic, board.name);
        connection.willTopic = topics.status();
        connection.willPayload = "offline";
        auto link = std::make_unique<BoardLink>(
            BoardLink{board.name, topics, std::make_unique<MqttClient>(connection)});
        BoardLink* raw = link.get();
        connect(raw->client.get(), &MqttClient::connected, this,
                [this, raw] { boardConnected(*raw); });
        connect(raw->client.get(), &MqttClient::messageReceived, this,
                [this, raw](const MqttMessage& message) { received(*raw, message); });
        links_.push_back(std::move(link));
        raw->client->start();
    }
    publishIndex();
}

void MqttBridge::retire(std::unique_ptr<MqttClient> client)
{
    // Kept until what it was given to publish (the clearing) has left, never waited for.
    MqttClient* retiring = client.release();
    retiring->setParent(this);
    retiring->disconnect(this);
    connect(retiring, &MqttClient::disconnected, retiring, &QObject::deleteLater);
    QTimer::singleShot(kRetireLimit, retiring, [retiring] {
        retiring->stop();
        retiring->deleteLater();
    });
    retiring->finish();
}

void MqttBridge::boardConnected(BoardLink& link)
{
    for (const QByteArray& filter : link.topics.commandFilters())
        link.client->subscribe(filter, 1, true);
    if (!options_.settings.discovery.isEmpty())
        link.client->subscribe((options_.settings.discovery + QStringLiteral("/status")).toUtf8(),
                               1);
    if (&link == indexHolder()) {
        // The broker sends the index kept from last time before it sees the new one below.
        link.client->subscribe(indexTopic(), 1);
        publishIndex();
    }
    publishBoard(link);
}

void MqttBridge::received(BoardLink& link, const MqttMessage& message)
{
    if (message.topic == indexTopic()) {
        if (!message.retained)
            return;
        for (const QString& board : ParseBoardIndex(message.payload)) {
            if (find(board))
                continue;
            qCInfo(lcMqtt).noquote()
                << "clearing board" << board << "which is no longer configured";
            clearBoard(*link.client, board);
        }
        uncleared_.clear();
        publishIndex();
        return;
    }
    if (!options_.settings.discovery.isEmpty() &&
        message.topic == (options_.settings.discovery + QStringLiteral("/status")).toUtf8()) {
        // Home Assistant came (back): it may have lost what it knew. A retained "online" comes
        // with every connection, right after everything was published anyway.
        if (message.payload == "online" && !message.retained)
            publishBoard(link);
        return;
    }
    const CommandParse parse =
        ParseCommand(options_.settings.topic.toUtf8(), message.topic, message.payload);
    if (!parse.command) {
        if (!parse.error.isEmpty())
            qCWarning(lcMqtt).noquote()
                << "ignored a message on" << QString::fromUtf8(message.topic) << ":" << parse.error;
        return;
    }
    if (message.retained) {
        // Obeyed, it would switch the relay again at every reconnect.
        qCWarning(lcMqtt).noquote()
            << "ignored a retained command on" << QString::fromUtf8(message.topic)
            << "; commands must be sent without the retain flag";
        return;
    }
    if (parse.command->board != link.name)
        return;
    run(link, *parse.command, message.topic);
}

void MqttBridge::run(BoardLink& link, const MqttCommand& command, const QByteArray& topic)
{
    Outcome outcome;
    switch (command.kind) {
    case MqttCommand::Kind::Set:
        outcome = engine_.setRelay(link.name, command.relay, command.on, Source::Mqtt);
        break;
    case MqttCommand::Kind::Toggle:
        outcome = engine_.toggleRelay(link.name, command.relay, Source::Mqtt);
        break;
    case MqttCommand::Kind::Pulse:
        outcome = engine_.pulse(link.name, command.relay, command.length, Source::Mqtt);
        break;
    case MqttCommand::Kind::SetAll:
        outcome = engine_.setAll(link.name, command.on, Source::Mqtt);
        break;
    case MqttCommand::Kind::Republish:
        if (const std::optional<BoardView> board = engine_.board(link.name))
            publishRelay(link, board->relays[command.relay - 1]);
        return;
    }
    // The state itself is published from the engine's change, after the command was queued.
    if (!outcome.ok())
        qCWarning(lcMqtt).noquote()
            << "command on" << QString::fromUtf8(topic) << "not done:" << outcome.message;
}

void MqttBridge::publishBoard(BoardLink& link)
{
    const std::optional<BoardView> board = engine_.board(link.name);
    if (!board || !link.client->isConnected())
        return;
    link.client->publish(link.topics.status(), "online", kStateQos, true);
    publishLink(link, board->link);
    for (const RelayView& relay : board->relays)
        publishRelay(link, relay);
    if (options_.settings.discovery.isEmpty())
        return;
    for (const RetainedMessage& message : DiscoveryConfigs(discovery(), ForDiscovery(*board)))
        link.client->publish(message.topic, message.payload, kStateQos, true);
}

void MqttBridge::publishRelay(BoardLink& link, const RelayView& relay)
{
    link.client->publish(link.topics.relayState(relay.relay), StatePayload(relay), kStateQos, true);
}

void MqttBridge::publishLink(BoardLink& link, LinkState state)
{
    link.client->publish(link.topics.link(), LinkPayload(state), kStateQos, true);
}

void MqttBridge::publishIndex()
{
    BoardLink* holder = indexHolder();
    if (!holder || !holder->client->isConnected())
        return;
    // Boards removed while the broker was away stay listed until they are cleared.
    QStringList boards = uncleared_;
    for (const auto& link : links_)
        boards << link->name;
    holder->client->publish(indexTopic(), BoardIndex(boards), kStateQos, true);
}

void MqttBridge::clearBoard(MqttClient& client, const QString& board)
{
    const BoardTopics topics(options_.settings.topic, board);
    QList<QByteArray> cleared{topics.status(), topics.link()};
    for (int relay = 1; relay <= RelayCount; ++relay)
        cleared << topics.relayState(relay);
    if (!options_.settings.discovery.isEmpty())
        cleared << DiscoveryTopics(discovery(), board);
    // QoS 0: written straight to the socket in order, not held behind the broker's limit of
    // unacknowledged messages, so that a DISCONNECT right after cannot cut the clearing short.
    for (const QByteArray& topic : cleared)
        client.publish(topic, {}, 0, true);
}

} // namespace quenvor::service
