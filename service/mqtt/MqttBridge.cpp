#include "MqttBridge.h"

#include "StateEngine.h"

#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcMqtt)

namespace quenvor::service {

namespace {

constexpr int kStateQos = 1;
// A broker that takes longer than this to accept a removed board's clearing is not waited for.
constexpr std::chrono::seconds kRetireLimit{10};
// Longer waits for the broker-lost fail-safe are taken in steps of this.
constexpr std::chrono::hours kLongestTimer{24};
using SteadyClock = std::chrono::steady_clock;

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

QString RelayList(const QList<int>& relays)
{
    QStringList names;
    for (const int relay : relays)
        names << QString::number(relay);
    return names.join(QStringLiteral(", "));
}

QString Seconds(std::chrono::milliseconds length)
{
    return QString::number(double(length.count()) / 1000.0, 'g', 10) + QStringLiteral(" s");
}

DiscoveryBoard ForDiscovery(const BoardView& view)
{
    DiscoveryBoard board{view.name, {}, view.allOnAllowed, int(view.relays.size())};
    for (const RelayView& relay : view.relays)
        board.labels[relay.relay - 1] = relay.label;
    return board;
}

} // namespace

struct MqttBridge::BoardLink {
    BoardLink(const QString& board, const QString& base) : name(board), topics(base, board) {}

    QString name;
    BoardTopics topics;
    std::unique_ptr<MqttClient> client;
    /// Held by another live service: its topics are left alone and the connection has no last
    /// will, which would say "offline" for the other service's board.
    bool refused = false;
    bool withWill = false;
    bool serving = false;
    QString owner;     ///< the retained owner record, as last seen
    QByteArray status; ///< the retained status, as last seen
    QByteArray probe;  ///< comes back after the retained records
    /// Without the broker since then (connection lost, or not made yet); empty while connected.
    std::optional<SteadyClock::time_point> downSince;
    bool lostHandled = false; ///< the fail-safe ran for this outage
    QTimer lostTimer;
    /// Relays published last, retained at the broker across connections; 0 before the first.
    int relaysPublished = 0;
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
        engine_.setAdapterStatus(link->name, {});
        if (link->serving)
            link->client->publish(link->topics.status(), "offline", kStateQos, true);
        link->client->stop();
    }
}

void MqttBridge::start()
{
    followBoards();
    options_.outages.clear();
}

QHash<QString, BrokerOutage> MqttBridge::outages() const
{
    QHash<QString, BrokerOutage> down;
    for (const auto& link : links_) {
        if (link->downSince)
            down.insert(link->name, {*link->downSince, link->lostHandled});
    }
    return down;
}

void MqttBridge::setBrokerLostAfter(std::optional<std::chrono::milliseconds> after)
{
    options_.settings.brokerLostAfter = after;
    for (const auto& link : links_)
        armBrokerLost(*link);
}

void MqttBridge::setStatus(BoardLink& link, const QString& state, const QString& reason)
{
    engine_.setAdapterStatus(link.name, {state, reason});
}

void MqttBridge::brokerReached(BoardLink& link)
{
    if (link.lostHandled)
        qCInfo(lcMqtt).noquote() << "board" << link.name << "has the broker again";
    link.downSince.reset();
    link.lostHandled = false;
    link.lostTimer.stop();
}

void MqttBridge::brokerLost(BoardLink& link)
{
    if (!link.downSince)
        link.downSince = SteadyClock::now();
    armBrokerLost(link);
}

void MqttBridge::armBrokerLost(BoardLink& link)
{
    const std::optional<std::chrono::milliseconds> after = options_.settings.brokerLostAfter;
    const BoardSettings* settings = engine_.config().board(link.name);
    const bool marked =
        settings && std::any_of(settings->offWhenBrokerLost.begin(),
                                settings->offWhenBrokerLost.end(), [](bool off) { return off; });
    if (!link.downSince || link.lostHandled || !after || !marked) {
        link.lostTimer.stop();
        return;
    }
    // Due at once when a reload shortened it below what has passed; never from inside the
    // caller, which may be the engine's own signal.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*link.downSince + *after - SteadyClock::now());
    link.lostTimer.start(
        std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kLongestTimer));
}

void MqttBridge::brokerLostDue(BoardLink& link)
{
    const std::optional<std::chrono::milliseconds> after = options_.settings.brokerLostAfter;
    if (!link.downSince || link.lostHandled || !after)
        return;
    if (SteadyClock::now() < *link.downSince + *after) {
        armBrokerLost(link);
        return;
    }
    const BoardSettings* settings = engine_.config().board(link.name);
    if (!settings)
        return;
    QList<int> relays;
    for (int relay = 1; relay <= settings->relayCount(); ++relay) {
        if (settings->offWhenBrokerLost[relay - 1])
            relays << relay;
    }
    link.lostHandled = true;
    if (relays.isEmpty())
        return;
    qCWarning(lcMqtt).noquote()
        << QStringLiteral("board %1 has been without the broker for %2; switching off %3 %4 "
                          "(on-broker-lost = off)")
               .arg(link.name, Seconds(*after),
                    relays.size() == 1 ? QStringLiteral("relay") : QStringLiteral("relays"),
                    RelayList(relays));
    engine_.failSafeOff(link.name, relays, Origin(Source::Policy, QStringLiteral("broker-lost")));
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
    return (options_.settings.topic + QStringLiteral("/_services/") + options_.settings.serviceId)
        .toUtf8();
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
        if ((*it)->serving && (*it)->client->isConnected())
            clearBoard(*(*it)->client, (*it)->name);
        else if (!(*it)->refused)
            uncleared_.append((*it)->name);
        retire(std::move((*it)->client));
        it = links_.erase(it);
    }
    for (const BoardView& board : boards) {
        if (BoardLink* link = find(board.name)) {
            // Labels may have changed, and which relays go off without the broker.
            if (link->client->isConnected())
                publishBoard(*link);
            armBrokerLost(*link);
            continue;
        }
        auto link = std::make_unique<BoardLink>(board.name, options_.settings.topic);
        // Not connected yet: an outage from now, or the one a previous bridge saw going on.
        const BrokerOutage outage =
            options_.outages.value(board.name, BrokerOutage{SteadyClock::now(), false});
        link->downSince = outage.since;
        link->lostHandled = outage.handled;
        link->lostTimer.setSingleShot(true);
        link->lostTimer.setTimerType(Qt::PreciseTimer);
        BoardLink* raw = link.get();
        connect(&link->lostTimer, &QTimer::timeout, this, [this, raw] { brokerLostDue(*raw); });
        setStatus(*link, QStringLiteral("connecting"));
        // First a connection without a last will, to look whether the name is free.
        connectLink(*link, false);
        links_.push_back(std::move(link));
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

void MqttBridge::connectLink(BoardLink& link, bool withWill)
{
    if (link.client) {
        // A connection replaced on purpose: the broker was there until now.
        if (link.client->isConnected())
            link.downSince = SteadyClock::now();
        retire(std::move(link.client));
    }
    link.serving = false;
    link.withWill = withWill;
    link.owner.clear();
    link.status.clear();
    MqttConnectOptions connection;
    connection.broker = options_.settings.broker;
    // The looking connection has an id of its own: the broker would otherwise end one with the
    // other, and a connection ended so sends its last will.
    connection.clientId = QStringLiteral("quenvord-%1-%2%3")
                              .arg(options_.settings.serviceId, link.name,
                                   withWill ? QString() : QStringLiteral("-look"));
    connection.username = options_.settings.username;
    connection.password = options_.settings.password;
    connection.tlsCaFile = options_.settings.tlsCa;
    connection.keepAliveSeconds = options_.keepAliveSeconds;
    connection.mqtt5 = mqtt5_;
    if (withWill) {
        connection.willTopic = link.topics.status();
        connection.willPayload = "offline";
    }
    link.client = std::make_unique<MqttClient>(connection);
    BoardLink* raw = &link;
    connect(raw->client.get(), &MqttClient::connected, this, [this, raw] {
        // The next connections need not ask for 5 again.
        if (!raw->client->speaksMqtt5())
            mqtt5_ = false;
        brokerReached(*raw);
        lookAtOwner(*raw);
    });
    connect(raw->client.get(), &MqttClient::disconnected, this, [this, raw](const QString& reason) {
        brokerLost(*raw);
        setStatus(*raw,
                  raw->client->wasRefused() ? QStringLiteral("refused")
                                            : QStringLiteral("unreachable"),
                  QStringLiteral("%1: %2").arg(raw->client->brokerName(), reason));
    });
    connect(raw->client.get(), &MqttClient::messageReceived, this,
            [this, raw](const MqttMessage& message) { received(*raw, message); });
    raw->client->start();
    armBrokerLost(*raw);
}

void MqttBridge::lookAtOwner(BoardLink& link)
{
    // At every connection, a broker restarted without its records included.
    link.serving = false;
    link.owner.clear();
    link.status.clear();
    // The broker sends the retained records of a subscription before it handles our next
    // message, so the probe comes back after them.
    link.client->subscribe(link.topics.owner(), 1);
    link.client->subscribe(link.topics.status(), 1);
    link.probe = (options_.settings.topic + QStringLiteral("/_services/") +
                  options_.settings.serviceId + QStringLiteral("/probe/") + link.name)
                     .toUtf8();
    link.client->subscribe(link.probe, 1);
    link.client->publish(link.probe, "?", 1, false);
}

void MqttBridge::decide(BoardLink& link)
{
    const bool heldElsewhere = !link.owner.isEmpty() && link.owner != options_.settings.serviceId &&
                               link.status == "online";
    if (heldElsewhere) {
        if (!link.refused)
            qCWarning(lcMqtt).noquote()
                << QStringLiteral("board %1 is served on the broker by service %2; not serving it "
                                  "on MQTT (give one of the boards another name)")
                       .arg(link.name, link.owner);
        link.refused = true;
        setStatus(
            link, QStringLiteral("not served"),
            QStringLiteral("service %1 serves a board of this name on the broker").arg(link.owner));
        if (link.withWill)
            connectLink(link, false);
        return;
    }
    if (link.refused)
        qCInfo(lcMqtt).noquote() << "board" << link.name << "is free on the broker; serving it";
    link.refused = false;
    if (!link.withWill) {
        connectLink(link, true);
        return;
    }
    link.serving = true;
    setStatus(link, QStringLiteral("connected"));
    link.client->publish(link.topics.owner(), options_.settings.serviceId.toUtf8(), kStateQos,
                         true);
    boardConnected(link);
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

QList<MqttBridge::BrokerLinkView> MqttBridge::brokerLinks() const
{
    QList<BrokerLinkView> views;
    for (const auto& link : links_) {
        if (link->client)
            views.append({link->name, link->client->isConnected(), link->client->published(),
                          link->client->received()});
    }
    return views;
}

void MqttBridge::received(BoardLink& link, const MqttMessage& message)
{
    if (message.topic == link.probe) {
        if (!link.serving)
            decide(link);
        return;
    }
    if (message.topic == link.topics.owner()) {
        const QString owner = QString::fromUtf8(message.payload.left(64));
        // Two services that took the name at once: the smaller id keeps it.
        if (link.serving && !message.retained && !owner.isEmpty() &&
            owner < options_.settings.serviceId) {
            link.owner = owner;
            link.status = "online";
            decide(link);
            return;
        }
        if (!link.serving)
            link.owner = owner;
        return;
    }
    if (message.topic == link.topics.status()) {
        if (link.serving)
            return;
        link.status = message.payload;
        // The service holding the board went away: take it.
        if (link.refused && !message.retained && message.payload != "online")
            decide(link);
        return;
    }
    if (!link.serving)
        return;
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
    const BoardSettings* settings = engine_.config().board(link.name);
    const CommandParse parse =
        ParseCommand(options_.settings.topic.toUtf8(), message.topic, message.payload,
                     settings ? settings->relayCount() : RelayCount);
    if (!parse.command) {
        if (!parse.error.isEmpty())
            qCWarning(lcMqtt).noquote() << QStringLiteral("ignored a message on %1: %2")
                                               .arg(QString::fromUtf8(message.topic), parse.error);
        return;
    }
    if (message.retained) {
        // Obeyed, it would switch the relay again at every reconnect. A 3.1.1 broker marks a
        // retained message only when it replays it, so there a retained command is obeyed once,
        // as it comes, and never again.
        qCWarning(lcMqtt).noquote()
            << QStringLiteral("ignored a retained command on %1; commands must be sent without "
                              "the retain flag")
                   .arg(QString::fromUtf8(message.topic));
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
    case MqttCommand::Kind::Cycle:
        outcome = engine_.cycle(link.name, command.relay, command.length, Source::Mqtt);
        break;
    case MqttCommand::Kind::SetAll:
        outcome = engine_.setAll(link.name, command.on, Source::Mqtt);
        break;
    case MqttCommand::Kind::Republish:
        if (const std::optional<BoardView> board = engine_.board(link.name);
            board && command.relay <= board->relays.size())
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
    if (!board || !link.serving || !link.client->isConnected())
        return;
    link.client->publish(link.topics.status(), "online", kStateQos, true);
    publishLink(link, board->link);
    for (const RelayView& relay : board->relays)
        publishRelay(link, relay);
    // Relays the board no longer has since a reload: what was retained for them goes, so that
    // no client sees a relay that is not there.
    const int relays = int(board->relays.size());
    const int before = std::max(link.relaysPublished, relays);
    link.relaysPublished = relays;
    QList<QByteArray> gone;
    for (int relay = relays + 1; relay <= before; ++relay)
        gone << link.topics.relayState(relay);
    if (!options_.settings.discovery.isEmpty() && relays < before) {
        const QList<QByteArray> kept = DiscoveryTopics(discovery(), link.name, relays);
        for (const QByteArray& topic : DiscoveryTopics(discovery(), link.name, before)) {
            if (!kept.contains(topic))
                gone << topic;
        }
    }
    for (const QByteArray& topic : std::as_const(gone))
        link.client->publish(topic, {}, kStateQos, true);
    if (options_.settings.discovery.isEmpty())
        return;
    for (const RetainedMessage& message : DiscoveryConfigs(discovery(), ForDiscovery(*board)))
        link.client->publish(message.topic, message.payload, kStateQos, true);
}

void MqttBridge::publishRelay(BoardLink& link, const RelayView& relay)
{
    if (!link.serving)
        return;
    link.client->publish(link.topics.relayState(relay.relay), StatePayload(relay), kStateQos, true);
}

void MqttBridge::publishLink(BoardLink& link, LinkState state)
{
    if (!link.serving)
        return;
    link.client->publish(link.topics.link(), LinkPayload(state), kStateQos, true);
}

void MqttBridge::publishIndex()
{
    BoardLink* holder = indexHolder();
    if (!holder || !holder->client->isConnected())
        return;
    // Boards removed while the broker was away stay listed until they are cleared.
    QStringList boards = uncleared_;
    for (const auto& link : links_) {
        // A board another service holds is not ours to clear later.
        if (!link->refused)
            boards << link->name;
    }
    holder->client->publish(indexTopic(), BoardIndex(boards), kStateQos, true);
}

void MqttBridge::clearBoard(MqttClient& client, const QString& board)
{
    const BoardTopics topics(options_.settings.topic, board);
    QList<QByteArray> cleared{topics.status(), topics.link(), topics.owner()};
    // Its count went with its settings: every relay a board may have.
    for (int relay = 1; relay <= MaxRelays; ++relay)
        cleared << topics.relayState(relay);
    if (!options_.settings.discovery.isEmpty())
        cleared << DiscoveryTopics(discovery(), board, MaxRelays);
    // At the same QoS as what it clears, so that it leaves in order after it.
    for (const QByteArray& topic : cleared)
        client.publish(topic, {}, kStateQos, true);
}

} // namespace quenvor::service
