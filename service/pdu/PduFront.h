#pragma once

#include "Config.h"
#include "HttpServer.h"
#include "PduRequest.h"

#include <QHostAddress>
#include <QObject>
#include <QStringList>

#include <memory>

namespace quenvor::service {

class Auth;
class PduLineServer;
class StateEngine;

/// pdudaemon's protocol in front of the engine, so that LAVA and labgrid drive our relays with
/// their existing configuration: HTTP GETs on its own HttpServer and the one-line TCP protocol,
/// both answered as pdudaemon answers. A change is answered once it is saved, like the API's.
/// It trusts addresses, not tokens: loopback, or the [pdu] allow networks.
class PduFront : public QObject {
    Q_OBJECT
public:
    /// Delayed ons and offs waiting at once; beyond it a request is refused.
    static constexpr int MaxWaiting = 256;
    /// Client connections of the HTTP front at most: a lab's dispatchers, not browsers.
    static constexpr unsigned MaxHttpConnections = 64;

    PduFront(StateEngine& engine, const Auth& auth, QObject* parent = nullptr);
    ~PduFront() override;
    PduFront(const PduFront&) = delete;
    PduFront& operator=(const PduFront&) = delete;

    /// Listens on the configured addresses; the reason when one cannot be had, else empty.
    [[nodiscard]] QString start(const PduSettings& settings, std::chrono::seconds idleTimeout);
    /// Takes new allow networks and aliases; the addresses change only with a restart.
    void configure(const PduSettings& settings);
    /// Stops taking requests; those held for a save are answered when it comes, and with 503
    /// or "nack" by the destructor.
    void stop();
    /// "http://ADDRESS:PORT" and "tcp://ADDRESS:PORT" for the addresses bound.
    [[nodiscard]] QStringList urls() const;

    /// Connections of the line protocol open now.
    [[nodiscard]] int lineConnections() const;

    /// What became of one request.
    struct Result {
        bool accepted = false;
        quint64 sequence = 0; ///< non-zero: answer once saved() reaches it
        QByteArray status;    ///< "on", "off" or "unknown" for a status request
    };
    /// Carries out a request from `client` (whose address is allowed).
    Result carryOut(const PduRequest& request, const QHostAddress& client);

    /// Refuses what the front never serves: other addresses, a proxy's requests, other Host
    /// names, anything a browser marks as another site's, methods but GET.
    [[nodiscard]] std::optional<HttpReply> guard(const HttpRequest& request) const;
    /// pdudaemon's answer to a request that passed the guard.
    [[nodiscard]] std::optional<HttpReply> handle(const HttpRequest& request);

private:
    StateEngine& engine_;
    const Auth& auth_;
    PduSettings settings_;
    int waiting_ = 0;
    // Destroyed before the handlers: their destructors still answer requests.
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<PduLineServer> lines_;
};

} // namespace quenvor::service
