#pragma once

#include "Config.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace quenvor::service {

class Auth;
class Clock;
class EventStream;
class HttpApi;
class HttpServer;
class Metrics;
class MqttBridge;
class PduFront;
class StateEngine;
class WebPage;
struct BrokerOutage;

/// The whole service built from one checked configuration: the state engine, its boards' serial
/// lines, and every adapter (HTTP API, events, web page, MQTT). Start, reload and stop are the
/// only ways in; main() holds the command line, the default paths and the signals.
class Service : public QObject {
    Q_OBJECT
public:
    explicit Service(QString version, QObject* parent = nullptr);
    ~Service() override;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Listens and takes the boards; absent boards are reported and watched, never fatal. The
    /// reason when it cannot serve (no listen address, no state directory), else empty.
    [[nodiscard]] QString start(const Config& config);

    struct ReloadOutcome {
        QString refused;      ///< non-empty: nothing was changed
        QStringList warnings; ///< what only a restart applies; the rest is in force
    };
    /// Takes a new configuration whole, or refuses it whole.
    ReloadOutcome reload(const Config& config);

    /// Says "offline" on MQTT, writes the state that is not written yet and closes the lines.
    void stop();

    /// Where it listens, as URLs.
    [[nodiscard]] QStringList urls() const;
    /// Where the pdudaemon front listens: http:// and tcp:// URLs.
    [[nodiscard]] QStringList pduUrls() const;

private:
    /// `outages` are those of the bridge this one replaces.
    void startMqtt(const QHash<QString, BrokerOutage>& outages);
    /// Writes listen.json in the runtime directory: the URLs and the boards' ports.
    void publish();

    QString version_;
    Config config_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<StateEngine> engine_;
    std::unique_ptr<Auth> auth_;
    std::unique_ptr<HttpApi> api_;
    std::unique_ptr<EventStream> events_;
    std::unique_ptr<WebPage> page_;
    std::unique_ptr<Metrics> metrics_;
    // Destroyed before the handlers above: its destructor still answers requests.
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<MqttBridge> mqtt_;
    std::unique_ptr<PduFront> pdu_;
    QString listenDirectory_;
    bool running_ = false;
};

} // namespace quenvor::service
