#pragma once

#include "HttpServer.h"
#include "Types.h"

#include <QHash>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace prometheus {
class Counter;
class Histogram;
class Registry;
template <typename T> class Family;
} // namespace prometheus

namespace quenvor::service {

class Auth;
class EventStream;
class MqttBridge;
class StateEngine;

/// GET /metrics in Prometheus' text format, for a scrape: what the engine's signals tell (changes
/// by source, links lost and back, bytes sent, saves and how long they took) and, at each scrape,
/// what its boards are now. prometheus-cpp's core keeps the series and writes the format.
class Metrics : public QObject {
    Q_OBJECT
public:
    /// `events` may be null (no events socket).
    Metrics(StateEngine& engine, const Auth& auth, const EventStream* events,
            QObject* parent = nullptr);
    ~Metrics() override;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    /// Serves /metrics on the server and counts the requests it answers.
    void install(HttpServer& server);
    /// The answer to /metrics (a read token, or what [http] loopback grants); empty for other
    /// paths.
    [[nodiscard]] std::optional<HttpReply> handle(const HttpRequest& request) const;
    /// Where the MQTT bridge is now (it is made again by a reload); null when there is none.
    void setMqtt(std::function<const MqttBridge*()> bridge) { mqtt_ = std::move(bridge); }
    /// Every series, in the text exposition format.
    [[nodiscard]] QByteArray render() const;
    /// Counts one answered request under its route's pattern, never its raw path.
    void countRequest(const QByteArray& path, int status);

    /// Save latencies' buckets, in seconds: around the 100 ms a save should stay under.
    static const std::vector<double> SaveBuckets;

private:
    StateEngine& engine_;
    const Auth& auth_;
    const EventStream* events_;
    std::function<const MqttBridge*()> mqtt_;
    std::unique_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>* switches_ = nullptr;
    prometheus::Family<prometheus::Counter>* linkLost_ = nullptr;
    prometheus::Family<prometheus::Counter>* reconnects_ = nullptr;
    prometheus::Family<prometheus::Counter>* sentBytes_ = nullptr;
    prometheus::Family<prometheus::Counter>* queued_ = nullptr;
    prometheus::Family<prometheus::Counter>* sent_ = nullptr;
    prometheus::Family<prometheus::Counter>* saves_ = nullptr;
    prometheus::Family<prometheus::Counter>* requests_ = nullptr;
    prometheus::Histogram* saveSeconds_ = nullptr;
    QHash<QString, LinkState> links_;
    /// When the oldest change not yet saved was made.
    std::optional<std::chrono::steady_clock::time_point> firstUnsaved_;
};

} // namespace quenvor::service
