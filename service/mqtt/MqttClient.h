#pragma once

#include "Config.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

struct mosquitto;
struct mosquitto_message;
class QSocketNotifier;

namespace quenvor::service {

struct MqttConnectOptions {
    BrokerAddress broker;
    QString clientId;
    QString username;
    QByteArray password; // never logged
    QString tlsCaFile;   // used for mqtts://
    int keepAliveSeconds = 60;
    QByteArray willTopic; // empty: no last will
    QByteArray willPayload;
    bool willRetain = true;
    /// False: MQTT 3.1.1 from the start, for a broker known to refuse 5.
    bool mqtt5 = true;
};

struct MqttMessage {
    QByteArray topic;
    QByteArray payload;
    int qos = 0;
    bool retained = false;
};

/// A libmosquitto client driven by the Qt event loop: its socket through QSocketNotifier, its
/// keepalive through one single-shot timer armed for the next moment a ping can be due, so that
/// nothing runs between keepalives. A lost or refused connection is retried with a growing delay.
/// MQTT 5 first; a broker that refuses it is spoken to in 3.1.1 from then on.
class MqttClient : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Connecting, Connected, Waiting };

    explicit MqttClient(MqttConnectOptions options, QObject* parent = nullptr);
    ~MqttClient() override;
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    /// Starts connecting; from then on the client keeps itself connected until stopped.
    void start();
    /// Disconnects cleanly (the broker drops the last will) and stops retrying.
    void stop();
    /// Like stop(), but first lets everything published so far leave; emits disconnected() once
    /// the connection is closed (at once when there is none).
    void finish();

    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] bool isConnected() const { return state_ == State::Connected; }
    /// The delay before the next attempt while waiting to reconnect.
    [[nodiscard]] std::chrono::milliseconds retryDelay() const { return retryDelay_; }
    /// False once the broker refused MQTT 5: retained messages are then marked as such only when
    /// they are replayed to a new subscription.
    [[nodiscard]] bool speaksMqtt5() const { return mqtt5_; }
    /// Whether the last connection ended with the broker's refusal (name, password, not
    /// authorised), not a failure to reach it or a loss.
    [[nodiscard]] bool wasRefused() const { return wasRefused_; }
    /// "host:port", as the log names the broker.
    [[nodiscard]] QString brokerName() const;

    bool publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain);
    /// Messages handed to the broker's connection, and received from it, since this client was
    /// made (metrics).
    [[nodiscard]] quint64 published() const { return published_; }
    [[nodiscard]] quint64 received() const { return received_; }
    /// With `retainAsPublished`, messages keep their retain flag on a live subscription too.
    bool subscribe(const QByteArray& pattern, int qos, bool retainAsPublished = false);
    bool unsubscribe(const QByteArray& pattern);

signals:
    void connected();
    /// The broker acknowledged a subscription: messages published from now on reach us.
    void subscribed();
    void disconnected(const QString& reason);
    void messageReceived(const quenvor::service::MqttMessage& message);

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void OnPublish(mosquitto*, void* self, int mid);

    void beginConnect();
    void connectStarted(quint64 attempt, int families, const QString& failure);
    void readReady();
    void writeReady();
    void keepAliveDue();
    void afterIo();
    void connectionLost(const QString& reason, bool refused = false);
    void scheduleRetry();
    void dropNotifiers();
    void abandonAttempt();

    struct Handle;
    struct Attempt;
    [[nodiscard]] std::shared_ptr<Handle> newHandle();

    MqttConnectOptions options_;
    std::shared_ptr<Handle> handle_;
    mosquitto* mosq_ = nullptr; // handle_'s
    State state_ = State::Idle;
    bool stopping_ = false;
    bool finishing_ = false;
    int unacknowledged_ = 0; // QoS 1 messages the broker has not acknowledged yet
    quint64 published_ = 0;
    quint64 received_ = 0;
    bool refused_ = false;
    bool wasRefused_ = false;
    bool mqtt5_ = true;
    bool fallingBack_ = false;         // the broker refused 5: the next attempt at once, in 3.1.1
    std::shared_ptr<Attempt> attempt_; // while a connect thread runs
    quint64 attemptNumber_ = 0;
    // A name with addresses of both families (localhost is ::1 and 127.0.0.1) is tried one
    // family at a time, in the resolver's order, before the retry delay starts.
    int family_ = 0;
    int families_ = 1;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    QTimer keepAliveTimer_;
    QTimer retryTimer_;
    std::chrono::milliseconds retryDelay_{0};
    // When this side last sent and last received; the library's own times are never later, so
    // a timer set from these never fires before a ping is due.
    std::chrono::steady_clock::time_point lastOut_;
    // A connection (TCP, TLS, CONNACK) that is not up by then is given up and tried again.
    std::chrono::steady_clock::time_point connectDeadline_;
    std::chrono::steady_clock::time_point lastIn_;
    QString lostReason_;
    QString lastWarning_; ///< the last failure warned of, said again only when it changes
};

} // namespace quenvor::service
