#include "EventStream.h"

#include "Auth.h"
#include "HttpServer.h"
#include "Json.h"
#include "StateEngine.h"
#include "WebSocket.h"

#include <QJsonDocument>

#include <algorithm>

namespace quenvor::service {

namespace {

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray stateMessage(const StateEngine& engine)
{
    return compact({{QStringLiteral("type"), QStringLiteral("state")},
                    {QStringLiteral("boards"), boardsJson(engine.boards())}});
}

} // namespace

struct EventStream::Client {
    std::unique_ptr<WebSocket> socket;
    QTimer tokenTimer;
    bool admitted = false;
    Auth::Access access = Auth::Access::Denied; ///< what it was admitted with
    QByteArray secret;                          ///< from its first message, if it came so
};

EventStream::EventStream(StateEngine& engine, const Auth& auth, QObject* parent)
    : QObject(parent), engine_(engine), auth_(auth)
{
    connect(&engine_, &StateEngine::relayChanged, this,
            [this](const QString& board, const RelayView& relay) {
                stateText_.reset();
                broadcast(compact({{QStringLiteral("type"), QStringLiteral("relay")},
                                   {QStringLiteral("board"), board},
                                   {QStringLiteral("relay"), relayJson(relay)}}));
            });
    connect(&engine_, &StateEngine::linkChanged, this,
            [this](const QString& board, LinkState link, const QString& reason) {
                stateText_.reset();
                broadcast(compact({{QStringLiteral("type"), QStringLiteral("link")},
                                   {QStringLiteral("board"), board},
                                   {QStringLiteral("link"), linkStateName(link)},
                                   {QStringLiteral("reason"), reason}}));
            });
    connect(&engine_, &StateEngine::historyAdded, this, [this](const HistoryEntry& entry) {
        // The relay's own message carries its new state; this one says who changed it and how.
        QJsonObject message = historyJson(entry);
        message.insert(QStringLiteral("type"), QStringLiteral("history"));
        message.insert(QStringLiteral("board"), entry.board);
        broadcast(compact(message));
    });
    connect(&engine_, &StateEngine::boardNoted, this, [this] {
        stateText_.reset();
        broadcast(stateMessage(engine_));
    });
    connect(&engine_, &StateEngine::boardsChanged, this, [this] {
        stateText_.reset();
        broadcast(stateMessage(engine_));
    });
}

EventStream::~EventStream()
{
    // A socket says it closed as it is destroyed; nothing of ours may hear it then.
    for (const std::unique_ptr<Client>& client : clients_)
        client->socket->disconnect(this);
}

void EventStream::install(HttpServer& server)
{
    connect(&server, &HttpServer::webSocketConnected, this, &EventStream::accept);
    server.setUpgradeCheck([this](const HttpRequest& request) { return refuse(request); });
}

std::optional<HttpReply> EventStream::refuse(const HttpRequest& handshake) const
{
    if (handshake.path != "/api/v1/events")
        return HttpReply::error(404, QStringLiteral("no WebSocket here; use /api/v1/events"));
    const QByteArray host = handshake.header("host");
    if (!auth_.hostAllowed(host))
        return HttpReply::error(421, QStringLiteral("this service does not answer to that Host"));
    // Browsers always send Origin; another site's page may not listen in.
    if (!Auth::sameOrigin(handshake.header("origin"), host))
        return HttpReply::error(403, QStringLiteral("cross-site WebSocket refused"));
    if (handshake.hasHeader("authorization") &&
        auth_.fromHeader(handshake.header("authorization")) == Auth::Access::Denied)
        return HttpReply::error(401, QStringLiteral("wrong token"));
    if (!auth_.tokensRequired() || accessOf(handshake, {}) != Auth::Access::Denied) {
        if (openClients(true) >= MaxClients)
            return HttpReply::error(503, QStringLiteral("too many event clients"));
    } else if (openClients(false) >= MaxWaiting) {
        return HttpReply::error(
            503, QStringLiteral("too many event clients waiting for a token; send it in the "
                                "Authorization header"));
    }
    return std::nullopt;
}

void EventStream::accept(WebSocket* raw)
{
    auto client = std::make_unique<Client>();
    client->socket.reset(raw);
    WebSocket* socket = raw;
    socket->setParent(nullptr);

    // The handshake was checked (refuse()); the same checks again guard against a socket that
    // reaches here by another way, with a close before anything is sent.
    if (const auto refusal = refuse(socket->handshake())) {
        socket->close(PolicyViolation, QString::fromUtf8(refusal->body));
        connect(socket, &WebSocket::closed, socket, &QObject::deleteLater);
        client->socket.release();
        return;
    }

    // Never while a loop over the clients runs: a send or a close may end a client at once.
    connect(
        socket, &WebSocket::closed, this, [this, socket] { drop(socket); }, Qt::QueuedConnection);
    Client& ref = *client;
    connect(socket, &WebSocket::textReceived, this, [this, &ref](const QByteArray& text) {
        if (ref.admitted)
            return; // clients only listen
        const QJsonObject message = QJsonDocument::fromJson(text).object();
        ref.secret = message.value(QStringLiteral("token")).toString().toUtf8();
        const Auth::Access access = auth_.fromSecret(ref.secret);
        if (access == Auth::Access::Denied) {
            ref.socket->close(CloseUnauthorized, QStringLiteral("wrong token"));
            return;
        }
        if (openClients(true) >= MaxClients) {
            ref.socket->close(TryAgainLater, QStringLiteral("too many event clients"));
            return;
        }
        admit(ref, access);
    });
    clients_.push_back(std::move(client));
    const Auth::Access access = accessOf(socket->handshake(), {});
    if (!auth_.tokensRequired() || access != Auth::Access::Denied) {
        admit(ref, access);
        return;
    }
    ref.tokenTimer.setSingleShot(true);
    connect(&ref.tokenTimer, &QTimer::timeout, this,
            [&ref] { ref.socket->close(CloseUnauthorized, QStringLiteral("no token")); });
    ref.tokenTimer.start(TokenWait);
}

Auth::Access EventStream::accessOf(const HttpRequest& handshake, const QByteArray& secret) const
{
    if (handshake.hasHeader("authorization"))
        return auth_.fromHeader(handshake.header("authorization"));
    if (!secret.isEmpty())
        return auth_.fromSecret(secret);
    // No token at all: what this machine may do without one, if the client is this machine.
    return auth_.fromRequest({}, handshake.peer, Auth::forwarded(handshake));
}

int EventStream::openClients(bool admitted) const
{
    return int(std::count_if(clients_.cbegin(), clients_.cend(), [&](const auto& client) {
        return client->admitted == admitted && client->socket->isOpen();
    }));
}

QList<QPointer<WebSocket>> EventStream::openSockets() const
{
    QList<QPointer<WebSocket>> sockets;
    for (const auto& client : clients_) {
        if (client->admitted && client->socket->isOpen())
            sockets << client->socket.get();
    }
    return sockets;
}

void EventStream::admit(Client& client, Auth::Access access)
{
    client.tokenTimer.stop();
    client.admitted = true;
    client.access = access;
    // Built once for every client that joins before the next change: many pages opening at
    // once then share one copy instead of each leaving its own among their sockets' buffers.
    if (!stateText_)
        stateText_ = stateMessage(engine_);
    client.socket->sendText(*stateText_);
}

void EventStream::recheck()
{
    QList<QPair<QPointer<WebSocket>, Auth::Access>> changed;
    for (const auto& client : clients_) {
        if (!client->admitted || !client->socket->isOpen())
            continue;
        // Revoked, or given another scope: the client opens again with what it now has.
        const Auth::Access now = accessOf(client->socket->handshake(), client->secret);
        if (now != client->access)
            changed.append({client->socket.get(), now});
    }
    for (const auto& [socket, now] : std::as_const(changed)) {
        if (socket)
            socket->close(CloseUnauthorized, now == Auth::Access::Denied
                                                 ? QStringLiteral("token revoked")
                                                 : QStringLiteral("token changed"));
    }
}

void EventStream::broadcast(const QByteArray& message)
{
    // A socket that lets too much pile up unread closes itself as the message is queued.
    for (const QPointer<WebSocket>& socket : openSockets()) {
        if (socket && socket->isOpen())
            socket->sendText(message);
    }
}

void EventStream::drop(WebSocket* socket)
{
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if ((*it)->socket.get() == socket) {
            socket->disconnect(this);
            // Not deleted inside its own signal.
            (*it)->socket.release()->deleteLater();
            clients_.erase(it);
            return;
        }
    }
}

} // namespace quenvor::service
