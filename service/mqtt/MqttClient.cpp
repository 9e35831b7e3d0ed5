#include "MqttClient.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

Q_LOGGING_CATEGORY(lcMqtt, "quenvor.mqtt")

namespace quenvor::service {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The library keeps its time in whole seconds; a timer set this much after the due moment sees
// the ping as due in the library's own arithmetic too.
constexpr auto kSecondGranularity = 1s;
constexpr auto kFirstRetry = 1s;
constexpr auto kLongestRetry = 30s;
// A TLS handshake that stalls leaves the library nothing to wait on but the keepalive.
constexpr auto kConnectDeadline = 10s;

void InitLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

/// The library's code, or for an operating system error the system's own words.
QString ReasonOf(int rc)
{
    return rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(strerror(errno))
                                : QString::fromUtf8(mosquitto_strerror(rc));
}

/// The wildcard address of each family the name resolves to, in the resolver's order (the
/// library's own lookup, which it repeats, gives the same). Bound to one of them, the library
/// skips every address of the other family; left alone, it would try only the first address.
std::vector<QByteArray> AddressFamilies(const QByteArray& host, QString& failure)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.constData(), nullptr, &hints, &found); rc != 0) {
        failure = QString::fromLocal8Bit(gai_strerror(rc));
        return {};
    }
    std::vector<QByteArray> families;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        const QByteArray any = at->ai_family == AF_INET6  ? QByteArrayLiteral("::")
                               : at->ai_family == AF_INET ? QByteArrayLiteral("0.0.0.0")
                                                          : QByteArray();
        if (!any.isEmpty() && std::find(families.begin(), families.end(), any) == families.end())
            families.push_back(any);
    }
    ::freeaddrinfo(found);
    if (families.empty())
        failure = QStringLiteral("the name has no address");
    return families;
}

} // namespace

/// One libmosquitto handle. An attempt whose lookup is still running when the client stops keeps
/// its own reference, so the handle outlives the client until the lookup returns.
struct MqttClient::Handle {
    explicit Handle(mosquitto* handle) : mosq(handle) {}
    ~Handle() { mosquitto_destroy(mosq); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    mosquitto* mosq;
};

/// What a connect thread and the client share: the client clears `owner` when it gives the attempt
/// up, and the thread reports back only while it is set.
struct MqttClient::Attempt {
    std::mutex mutex;
    MqttClient* owner = nullptr;
};

std::shared_ptr<MqttClient::Handle> MqttClient::newHandle()
{
    mosquitto* mosq = mosquitto_new(options_.clientId.toUtf8().constData(), true, this);
    auto handle = std::make_shared<Handle>(mosq);
    // Version 5 for "retain as published": a retained command is seen as such even when it comes
    // to a live subscription. 3.1.1 only for a broker that refused 5.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         mqtt5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // Commands and states are a few bytes each; Nagle would hold them for the peer's ACK.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(mosq, &MqttClient::OnDisconnect);
    mosquitto_message_callback_set(mosq, &MqttClient::OnMessage);
    mosquitto_subscribe_callback_set(mosq, &MqttClient::OnSubscribe);
    mosquitto_publish_callback_set(mosq, &MqttClient::OnPublish);
    if (!options_.username.isEmpty())
        mosquitto_username_pw_set(mosq, options_.username.toUtf8().constData(),
                                  options_.password.isEmpty() ? nullptr
                                                              : options_.password.constData());
    if (!options_.willTopic.isEmpty())
        mosquitto_will_set(mosq, options_.willTopic.constData(), int(options_.willPayload.size()),
                           options_.willPayload.constData(), 1, options_.willRetain);
    if (options_.broker.tls) {
        const QByteArray ca = QFile::encodeName(options_.tlsCaFile);
        // Without a CA file the system's store is used; the host name is always verified.
        if (ca.isEmpty())
            mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        else if (const int rc =
                     mosquitto_tls_set(mosq, ca.constData(), nullptr, nullptr, nullptr, nullptr);
                 rc != MOSQ_ERR_SUCCESS)
            qCWarning(lcMqtt).noquote()
                << QStringLiteral("cannot use tls-ca %1: %2")
                       .arg(options_.tlsCaFile, QString::fromUtf8(mosquitto_strerror(rc)));
    }
    return handle;
}

MqttClient::MqttClient(MqttConnectOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), mqtt5_(options_.mqtt5)
{
    InitLibraryOnce();
    handle_ = newHandle();
    mosq_ = handle_->mosq;

    keepAliveTimer_.setSingleShot(true);
    keepAliveTimer_.setTimerType(Qt::PreciseTimer);
    connect(&keepAliveTimer_, &QTimer::timeout, this, &MqttClient::keepAliveDue);
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &MqttClient::beginConnect);
}

MqttClient::~MqttClient()
{
    abandonAttempt();
    dropNotifiers();
    if (state_ == State::Connected)
        mosquitto_disconnect(mosq_);
}

QString MqttClient::brokerName() const
{
    const QString& host = options_.broker.host;
    return (host.contains(u':') ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2"))
        .arg(host)
        .arg(options_.broker.port);
}

void MqttClient::start()
{
    stopping_ = false;
    finishing_ = false;
    if (state_ == State::Idle)
        beginConnect();
}

void MqttClient::stop()
{
    stopping_ = true;
    retryTimer_.stop();
    abandonAttempt();
    if (state_ == State::Connected || state_ == State::Connecting) {
        mosquitto_disconnect(mosq_);
        // The DISCONNECT packet may still wait for the socket; give it one chance to leave.
        mosquitto_loop_write(mosq_, 1);
    }
    dropNotifiers();
    keepAliveTimer_.stop();
    state_ = State::Idle;
}

void MqttClient::finish()
{
    if (state_ != State::Connected) {
        stop();
        QMetaObject::invokeMethod(
            this, [this] { emit disconnected(QStringLiteral("finished")); }, Qt::QueuedConnection);
        return;
    }
    stopping_ = true;
    retryTimer_.stop();
    // The library holds back messages beyond the broker's limit of unacknowledged ones; DISCONNECT
    // waits until the last is acknowledged, then the socket notifiers write it and the library
    // closes the connection.
    finishing_ = true;
    if (unacknowledged_ == 0)
        mosquitto_disconnect(mosq_);
    afterIo();
}

void MqttClient::beginConnect()
{
    if (stopping_ || attempt_)
        return;
    state_ = State::Connecting;
    const QByteArray host = options_.broker.host.toUtf8();
    const int port = options_.broker.port;
    const int keepAlive = options_.keepAliveSeconds;
    // The name lookup inside the library blocks; it runs aside so that a slow resolver never
    // stalls local control. The loop does not touch the handle until the result is back, and
    // never waits for it: a stop gives the attempt up and the thread ends on its own.
    auto attempt = std::make_shared<Attempt>();
    attempt->owner = this;
    attempt_ = attempt;
    const quint64 number = ++attemptNumber_;
    const int family = family_;
    std::thread([attempt, handle = handle_, host, port, keepAlive, number, family] {
        QString failure;
        const std::vector<QByteArray> families = AddressFamilies(host, failure);
        if (!families.empty()) {
            const QByteArray& any = families[std::min<std::size_t>(family, families.size() - 1)];
            // Always with an address to bind: this library version frees the one kept from the
            // last attempt without forgetting it when given none.
            const int rc = mosquitto_connect_bind_async(handle->mosq, host.constData(), port,
                                                        keepAlive, any.constData());
            if (rc != MOSQ_ERR_SUCCESS)
                failure = ReasonOf(rc);
        }
        const int count = std::max(1, int(families.size()));
        const std::lock_guard lock(attempt->mutex);
        if (MqttClient* owner = attempt->owner) {
            QMetaObject::invokeMethod(
                owner,
                [owner, number, count, failure] { owner->connectStarted(number, count, failure); },
                Qt::QueuedConnection);
        } else {
            // Given up: the handle dies with this thread, and no callback may reach the client.
            mosquitto_user_data_set(handle->mosq, nullptr);
        }
    }).detach();
}

void MqttClient::abandonAttempt()
{
    if (!attempt_)
        return;
    {
        const std::lock_guard lock(attempt_->mutex);
        attempt_->owner = nullptr;
    }
    attempt_.reset();
    // The thread keeps the old handle; the next attempt starts on a new one.
    handle_ = newHandle();
    mosq_ = handle_->mosq;
    state_ = State::Idle;
}

void MqttClient::connectStarted(quint64 attempt, int families, const QString& failure)
{
    // The answer to an attempt that stop() already gave up on.
    if (attempt != attemptNumber_ || stopping_)
        return;
    attempt_.reset();
    families_ = families;
    if (!failure.isEmpty()) {
        connectionLost(failure);
        return;
    }
    lastOut_ = lastIn_ = Clock::now();
    connectDeadline_ = lastOut_ + kConnectDeadline;
    afterIo();
}

void MqttClient::readReady()
{
    lastIn_ = Clock::now();
    const int rc = mosquitto_loop_read(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS && lostReason_.isEmpty())
        lostReason_ = ReasonOf(rc);
#ifdef TCP_QUICKACK
    // A broker that leaves Nagle on holds its next message until we acknowledge this one;
    // delayed ACKs would add 40 ms to every command. Linux clears the flag again, so per read.
    if (const int fd = mosquitto_socket(mosq_); fd >= 0) {
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
#endif
    afterIo();
}

void MqttClient::writeReady()
{
    lastOut_ = Clock::now();
    const int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS && lostReason_.isEmpty())
        lostReason_ = ReasonOf(rc);
    afterIo();
}

void MqttClient::keepAliveDue()
{
    if (state_ == State::Connecting && Clock::now() >= connectDeadline_) {
        connectionLost(QStringLiteral("no answer from the broker"));
        return;
    }
    // A ping is due (or the broker's answer to the last one is overdue): the library sends it or
    // drops the connection. Either way both directions count as fresh from here.
    mosquitto_loop_misc(mosq_);
    lastOut_ = lastIn_ = Clock::now();
    afterIo();
}

void MqttClient::afterIo()
{
    if (state_ != State::Connecting && state_ != State::Connected)
        return;
    int fd = mosquitto_socket(mosq_);
    const bool refused = std::exchange(refused_, false);
    if (refused && fd >= 0) {
        mosquitto_disconnect(mosq_);
        fd = -1;
    }
    if (fd < 0) {
        connectionLost(lostReason_.isEmpty() ? QStringLiteral("connection closed") : lostReason_,
                       refused);
        return;
    }
    if (!readNotifier_ || readNotifier_->socket() != fd) {
        dropNotifiers();
        readNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(readNotifier_.get(), &QSocketNotifier::activated, this, &MqttClient::readReady);
        writeNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &MqttClient::writeReady);
    }
    writeNotifier_->setEnabled(mosquitto_want_write(mosq_));

    auto due = std::min(lastOut_, lastIn_) + std::chrono::seconds(options_.keepAliveSeconds) +
               kSecondGranularity;
    if (state_ == State::Connecting)
        due = std::min(due, connectDeadline_);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
    keepAliveTimer_.start(std::max(wait, 0ms));
}

void MqttClient::connectionLost(const QString& reason, bool refused)
{
    const bool wasConnected = state_ == State::Connected;
    dropNotifiers();
    keepAliveTimer_.stop();
    lostReason_.clear();
    state_ = State::Waiting;
    if (std::exchange(fallingBack_, false) && !stopping_) {
        // Refused only for its version: nothing failed yet.
        qCInfo(lcMqtt).noquote() << QStringLiteral(
                                        "the broker %1 refuses MQTT 5; connecting with MQTT 3.1.1")
                                        .arg(brokerName());
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        retryTimer_.start(0);
        return;
    }
    if (!wasConnected && !stopping_ && family_ + 1 < families_) {
        qCDebug(lcMqtt).noquote() << QStringLiteral("cannot reach the broker %1: %2; trying its "
                                                    "other address family")
                                         .arg(brokerName(), reason);
        ++family_;
        retryTimer_.start(0);
        return;
    }
    family_ = 0;
    wasRefused_ = refused;
    if (stopping_) {
        qCDebug(lcMqtt).noquote() << "closed the connection to" << brokerName();
    } else {
        QString warning = QStringLiteral("cannot reach the broker %1: %2");
        if (wasConnected)
            warning = QStringLiteral("lost the broker %1: %2");
        else if (refused)
            warning = QStringLiteral("the broker %1 refused the connection: %2");
        warning = warning.arg(brokerName(), reason);
        // A broker away for days would otherwise fill the journal, a line every 30 s: each
        // reason is said once, until it changes or a connection works.
        if (warning == lastWarning_)
            qCDebug(lcMqtt).noquote() << warning;
        else
            qCWarning(lcMqtt).noquote() << warning;
        lastWarning_ = warning;
    }
    scheduleRetry();
    emit disconnected(reason);
}

void MqttClient::scheduleRetry()
{
    if (stopping_)
        return;
    retryDelay_ = retryDelay_ == 0ms
                      ? std::chrono::milliseconds(kFirstRetry)
                      : std::min<std::chrono::milliseconds>(retryDelay_ * 2, kLongestRetry);
    retryTimer_.start(retryDelay_);
}

void MqttClient::dropNotifiers()
{
    readNotifier_.reset();
    writeNotifier_.reset();
}

bool MqttClient::publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain)
{
    if (state_ != State::Connected)
        return false;
    const int rc = mosquitto_publish(mosq_, nullptr, topic.constData(), int(payload.size()),
                                     payload.constData(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS)
        ++published_;
    if (rc == MOSQ_ERR_SUCCESS && qos > 0)
        ++unacknowledged_;
    lastOut_ = Clock::now();
    if (rc != MOSQ_ERR_SUCCESS)
        qCWarning(lcMqtt).noquote()
            << QStringLiteral("cannot publish %1: %2")
                   .arg(QString::fromUtf8(topic), QString::fromUtf8(mosquitto_strerror(rc)));
    afterIo();
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::subscribe(const QByteArray& pattern, int qos, bool retainAsPublished)
{
    if (state_ != State::Connected)
        return false;
    // 3.1.1 has no options: its brokers clear the retain flag on a live subscription anyway, and
    // set it on what they replay.
    const int rc = mqtt5_ ? mosquitto_subscribe_v5(
                                mosq_, nullptr, pattern.constData(), qos,
                                retainAsPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0, nullptr)
                          : mosquitto_subscribe(mosq_, nullptr, pattern.constData(), qos);
    lastOut_ = Clock::now();
    afterIo();
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::unsubscribe(const QByteArray& pattern)
{
    if (state_ != State::Connected)
        return false;
    const int rc = mosquitto_unsubscribe(mosq_, nullptr, pattern.constData());
    lastOut_ = Clock::now();
    afterIo();
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!client)
        return;
    if (rc != 0) {
        // Refused (bad name or password, not authorised): the library closes the socket. Each
        // version has its own codes.
        client->lostReason_ = QString::fromUtf8(client->mqtt5_ ? mosquitto_reason_string(rc)
                                                               : mosquitto_connack_string(rc));
        client->refused_ = true;
        if (client->mqtt5_ && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
            client->mqtt5_ = false;
            client->fallingBack_ = true;
        }
        return;
    }
    client->state_ = State::Connected;
    client->unacknowledged_ = 0;
    client->retryDelay_ = 0ms;
    client->lastWarning_.clear();
    client->family_ = 0;
    client->wasRefused_ = false;
    qCInfo(lcMqtt).noquote() << "connected to the broker" << client->brokerName()
                             << (client->mqtt5_ ? "as" : "with MQTT 3.1.1 as")
                             << client->options_.clientId;
    emit client->connected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!client)
        return;
    if (rc != 0 && client->lostReason_.isEmpty())
        client->lostReason_ = QString::fromUtf8(mosquitto_strerror(rc));
}

void MqttClient::OnPublish(mosquitto* mosq, void* self, int)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!client)
        return;
    if (client->unacknowledged_ > 0)
        --client->unacknowledged_;
    if (client->finishing_ && client->unacknowledged_ == 0)
        mosquitto_disconnect(mosq);
}

void MqttClient::OnSubscribe(mosquitto*, void* self, int, int, const int*)
{
    if (self)
        emit static_cast<MqttClient*>(self)->subscribed();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!client)
        return;
    // An acknowledgement leaves right after this callback.
    if (message->qos > 0)
        client->lastOut_ = Clock::now();
    MqttMessage received;
    received.topic = QByteArray(message->topic);
    received.payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
    received.qos = message->qos;
    received.retained = message->retain;
    ++client->received_;
    emit client->messageReceived(received);
}

} // namespace quenvor::service
