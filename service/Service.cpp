#include "Service.h"

#include "Auth.h"
#include "Clock.h"
#include "EventStream.h"
#include "HttpApi.h"
#include "HttpServer.h"
#include "ListenFile.h"
#include "Metrics.h"
#include "MqttBridge.h"
#include "PduFront.h"
#include "PortLine.h"
#include "Sockets.h"
#include "StateEngine.h"
#include "WebPage.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace quenvor::service {

namespace {

QString makeStateDirectory(const QString& stateFile)
{
    const QString directory = QFileInfo(stateFile).absolutePath();
    if (!QDir().mkpath(directory))
        return QStringLiteral("cannot make the state directory %1").arg(directory);
    return {};
}

} // namespace

Service::Service(QString version, QObject* parent) : QObject(parent), version_(std::move(version))
{
}

Service::~Service()
{
    stop();
}

QString Service::start(const Config& config)
{
    if (QString problem = makeStateDirectory(config.stateFile); !problem.isEmpty())
        return problem;
    config_ = config;
    clock_ = std::make_unique<SystemClock>();
    engine_ =
        std::make_unique<StateEngine>(*clock_, lineForPort);
    auth_ = std::make_unique<Auth>();
    auth_->configure(config.http);

    // Client connections are capped below this limit, so the higher the better.
    sockets::raiseDescriptorLimit();
    server_ = std::make_unique<HttpServer>();
    server_->setIdleTimeout(config.http.idleTimeout);
    server_->setTlsFiles(config.http.tlsCert, config.http.tlsKey);
    api_ = std::make_unique<HttpApi>(*engine_, *auth_);
    api_->install(*server_);
    events_ = std::make_unique<EventStream>(*engine_, *auth_);
    events_->install(*server_);
    // Before the page, which answers the paths the API does not.
    metrics_ = std::make_unique<Metrics>(*engine_, *auth_, events_.get());
    metrics_->install(*server_);
    metrics_->setMqtt([this] { return mqtt_.get(); });
    page_ = std::make_unique<WebPage>();
    page_->install(*server_);
    QString listenError;
    if (!server_->listen(config.http.listen, listenError))
        return listenError;
    if (config.pdu.enabled()) {
        pdu_ = std::make_unique<PduFront>(*engine_, *auth_);
        if (QString problem = pdu_->start(config.pdu, config.http.idleTimeout); !problem.isEmpty())
            return problem;
    }

    // A board that is not there is reported and watched like a lost one; the rest are served.
    // The engine says what it could not use, the state file and each such board, once.
    engine_->start(config);
    running_ = true;
    startMqtt({});
    publish();
    return {};
}

void Service::publish()
{
    // Where the panel finds the page of the service that holds a port it was refused.
    ListenInfo info;
    info.pid = QCoreApplication::applicationPid();
    info.urls = urls();
    for (const BoardView& board : engine_->boards())
        info.boards.push_back({board.name, board.port});
    listenDirectory_ = ListenFileDirectory();
    if (listenDirectory_.isEmpty())
        return;
    if (const QString problem = WriteListenFile(listenDirectory_, info); !problem.isEmpty())
        qWarning().noquote() << QStringLiteral("cannot publish the listen addresses in %1: %2")
                                    .arg(listenDirectory_, problem);
}

void Service::startMqtt(const QHash<QString, BrokerOutage>& outages)
{
    if (!config_.mqtt)
        return;
    MqttBridge::Options options;
    options.settings = *config_.mqtt;
    options.version = version_;
    options.outages = outages;
    mqtt_ = std::make_unique<MqttBridge>(*engine_, options);
    mqtt_->start();
}

Service::ReloadOutcome Service::reload(const Config& config)
{
    ReloadOutcome outcome;
    if (!running_) {
        outcome.refused = QStringLiteral("the service is not running");
        return outcome;
    }
    // Like a start, a reload makes the state directory, or takes nothing of the new file.
    if (QString problem = makeStateDirectory(config.stateFile); !problem.isEmpty()) {
        outcome.refused = problem;
        return outcome;
    }
    if (config.http.listen != config_.http.listen)
        outcome.warnings << QStringLiteral("the listen addresses change only with a restart");
    if (config.http.idleTimeout != config_.http.idleTimeout)
        outcome.warnings << QStringLiteral("idle-timeout changes only with a restart");
    if (config.http.tlsCert != config_.http.tlsCert || config.http.tlsKey != config_.http.tlsKey)
        outcome.warnings << QStringLiteral("the TLS files change only with a restart");
    if (config.pdu.listen != config_.pdu.listen || config.pdu.tcpListen != config_.pdu.tcpListen)
        outcome.warnings << QStringLiteral("the [pdu] addresses change only with a restart");
    // A new broker-lost-after alone keeps the connections, and applies to an outage going on.
    std::optional<MqttSettings> sameDelay = config.mqtt;
    if (sameDelay && config_.mqtt)
        sameDelay->brokerLostAfter = config_.mqtt->brokerLostAfter;
    const bool mqttChanged = sameDelay != config_.mqtt;
    const bool lostAfterChanged = !mqttChanged && config.mqtt != config_.mqtt;
    auth_->configure(config.http);
    // Streams opened with a token that is gone or narrower are closed.
    events_->recheck();
    // An outage the old bridge saw goes on in the new one.
    QHash<QString, BrokerOutage> outages;
    if (mqttChanged && mqtt_) {
        outages = mqtt_->outages();
        mqtt_.reset(); // says "offline" for its boards; the new settings start afresh
    }
    engine_->reconfigure(config);
    // What only a restart applies stays as it runs, so that the next reload compares with it.
    const HttpSettings running = config_.http;
    const PduSettings runningPdu = config_.pdu;
    config_ = config;
    config_.http.listen = running.listen;
    config_.http.idleTimeout = running.idleTimeout;
    config_.http.tlsCert = running.tlsCert;
    config_.http.tlsKey = running.tlsKey;
    config_.pdu.listen = runningPdu.listen;
    config_.pdu.tcpListen = runningPdu.tcpListen;
    if (pdu_)
        pdu_->configure(config_.pdu);
    if (mqttChanged)
        startMqtt(outages);
    else if (lostAfterChanged && mqtt_)
        mqtt_->setBrokerLostAfter(config_.mqtt->brokerLostAfter);
    publish();
    return outcome;
}

void Service::stop()
{
    if (!running_)
        return;
    running_ = false;
    RemoveListenFile(listenDirectory_);
    // Requests from now on are answered 503; those held for a save get their answer from it.
    server_->stop();
    if (pdu_)
        pdu_->stop();
    mqtt_.reset();
    engine_->stop();
    // Before the handlers it calls.
    server_.reset();
    pdu_.reset();
}

QStringList Service::urls() const
{
    return server_ ? server_->urls() : QStringList{};
}

QStringList Service::pduUrls() const
{
    return pdu_ ? pdu_->urls() : QStringList{};
}

} // namespace quenvor::service
