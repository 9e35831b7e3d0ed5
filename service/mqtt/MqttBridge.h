#pragma once

#include "Config.h"
#include "Discovery.h"
#include "MqttClient.h"
#include "Topics.h"
#include "Types.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace quenvor::service {

class StateEngine;

/// How long a board's connection has been without the broker.
struct BrokerOutage {
    std::chrono::steady_clock::time_point since;
    bool handled = false; ///< its marked relays were switched off already
};

/// The MQTT adapter: each board on the broker under its own topics, commands from the broker to
/// the engine, the engine's changes to the broker, and Home Assistant's discovery. Each board has
/// its own connection, so that each has its own last will on its status topic. The engine never
/// waits for the broker: a broker that is away only means nothing is published until it is back.
class MqttBridge : public QObject {
    Q_OBJECT
public:
    struct Options {
        MqttSettings settings;
        QString version;
        int keepAliveSeconds = 60;
        /// Outages a previous bridge saw, by board: they go on, not start again, in this one.
        QHash<QString, BrokerOutage> outages;
    };

    MqttBridge(StateEngine& engine, Options options, QObject* parent = nullptr);
    /// Publishes "offline" for every board, then disconnects.
    ~MqttBridge() override;
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    /// Connects every board; the configuration's boards are followed from then on.
    void start();

    /// The boards whose connection is without the broker now.
    [[nodiscard]] QHash<QString, BrokerOutage> outages() const;
    /// One board's connection to the broker, as metrics show it.
    struct BrokerLinkView {
        QString board;
        bool connected = false;
        quint64 published = 0; ///< since its connection was made (a reload makes a new one)
        quint64 received = 0;
    };
    [[nodiscard]] QList<BrokerLinkView> brokerLinks() const;
    /// A new [mqtt] broker-lost-after, which also applies to the outages in progress.
    void setBrokerLostAfter(std::optional<std::chrono::milliseconds> after);

private:
    struct BoardLink;

    void followBoards();
    /// A new connection for the board, with the last will only when it may serve the board.
    void connectLink(BoardLink& link, bool withWill);
    void lookAtOwner(BoardLink& link);
    /// Serves the board, or leaves it to the live service that holds its name.
    void decide(BoardLink& link);
    void boardConnected(BoardLink& link);
    void received(BoardLink& link, const MqttMessage& message);
    void run(BoardLink& link, const MqttCommand& command, const QByteArray& topic);
    void publishBoard(BoardLink& link);
    void publishRelay(BoardLink& link, const RelayView& relay);
    void publishLink(BoardLink& link, LinkState state);
    void publishIndex();
    /// What the board's `mqtt` field says: "connecting", "connected", "unreachable", "refused"
    /// or "not served", and why.
    void setStatus(BoardLink& link, const QString& state, const QString& reason = {});
    void brokerReached(BoardLink& link);
    void brokerLost(BoardLink& link);
    /// Sets the board's broker-lost timer for the outage in progress, if any.
    void armBrokerLost(BoardLink& link);
    void brokerLostDue(BoardLink& link);
    void clearBoard(MqttClient& client, const QString& board);
    /// Closes a removed board's connection once what it published has left.
    void retire(std::unique_ptr<MqttClient> client);
    [[nodiscard]] BoardLink* find(const QString& board) const;
    [[nodiscard]] BoardLink* indexHolder() const;
    [[nodiscard]] DiscoverySettings discovery() const;
    [[nodiscard]] QByteArray indexTopic() const;

    StateEngine& engine_;
    Options options_;
    std::vector<std::unique_ptr<BoardLink>> links_;
    QStringList uncleared_;
    bool mqtt5_ = true; ///< false once the broker refused MQTT 5
};

} // namespace quenvor::service
