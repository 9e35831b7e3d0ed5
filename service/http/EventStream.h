#pragma once

#include "Auth.h"
#include "HttpServer.h"
#include "Types.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace quenvor::service {

class StateEngine;

class WebSocket;

/// /api/v1/events: the full state on connect, then one message per change. Where tokens are
/// required the token comes in the upgrade's Authorization header, or else as the client's
/// first text message {"token":"…"}, within a few seconds.
class EventStream : public QObject {
    Q_OBJECT
public:
    /// Clients let in (with a token, trusted as loopback, or where none is needed) at most.
    static constexpr int MaxClients = 256;
    /// Clients still to send their token at most, and how long each may take: a quota of their
    /// own, so that upgrades without a token never keep out one with a token.
    static constexpr int MaxWaiting = 16;
    static constexpr std::chrono::seconds TokenWait{2};
    /// Close code for no or a wrong token.
    static constexpr int CloseUnauthorized = 4401;
    static constexpr int PolicyViolation = 1008;
    static constexpr int TryAgainLater = 1013;

    EventStream(StateEngine& engine, const Auth& auth, QObject* parent = nullptr);
    ~EventStream() override;

    void install(HttpServer& server);
    /// Why a handshake is refused (wrong path, Host or Origin, too many clients), if it is.
    [[nodiscard]] std::optional<HttpReply> refuse(const HttpRequest& handshake) const;
    /// Sockets held, closing ones included.
    [[nodiscard]] int clientCount() const { return int(clients_.size()); }
    /// After the tokens changed: closes each stream whose token no longer gives what it gave.
    void recheck();

private:
    struct Client;

    void accept(WebSocket* socket);
    void admit(Client& client, Auth::Access access);
    [[nodiscard]] Auth::Access accessOf(const HttpRequest& handshake,
                                        const QByteArray& secret) const;
    /// Open clients, admitted or still waiting for their token.
    [[nodiscard]] int openClients(bool admitted) const;
    /// The open clients' sockets, for loops whose sends may end a client.
    [[nodiscard]] QList<QPointer<WebSocket>> openSockets() const;
    void broadcast(const QByteArray& message);
    void drop(WebSocket* socket);

    StateEngine& engine_;
    const Auth& auth_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::optional<QByteArray> stateText_; ///< the state message, until the next change
};

} // namespace quenvor::service
