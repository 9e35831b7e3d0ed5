#include "EventStream.h"

#include "Auth.h"
#include "HttpServer.h"
#include "Json.h"
#include "StateEngine.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>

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
    std::unique_ptr<QWebSocket> socket;
    QTimer tokenTimer;
    bool admitted = false;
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
    connect(&engine_, &StateEngine::boardsChanged, this, [this] {
        stateText_.reset();
        broadcast(stateMessage(engine_));
    });
}

EventStream::~EventStream()
{
    // A socket says it disconnected as it is destroyed; nothing of ours may hear it then.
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
    if (int(clients_.size()) >= MaxClients)
        return HttpReply::error(503, QStringLiteral("too many event clients"));
    return std::nullopt;
}

void EventStream::accept(QWebSocket* raw)
{
    auto client = std::make_unique<Client>();
    client->socket.reset(raw);
    QWebSocket* socket = raw;
    socket->setParent(nullptr);
    socket->setMaxAllowedIncomingMessageSize(4096);
    socket->setMaxAllowedIncomingFrameSize(4096);

    // The handshake was checked (refuse()), but a server version that upgrades first would
    // bring any socket here: the same checks again, and a close before anything is sent.
    const QNetworkRequest request = socket->request();
    HttpRequest handshake;
    handshake.method = "GET";
    handshake.path = socket->requestUrl().path(QUrl::FullyEncoded).toUtf8();
    handshake.headers = {{"host", request.rawHeader("Host")},
                         {"origin", socket->origin().toUtf8()}};
    if (const auto refusal = refuse(handshake)) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                      QString::fromUtf8(refusal->body));
        socket->deleteLater();
        client->socket.release();
        return;
    }

    connect(socket, &QWebSocket::disconnected, this, [this, socket] { drop(socket); });
    Client& ref = *client;
    connect(socket, &QWebSocket::textMessageReceived, this, [this, &ref](const QString& text) {
        if (ref.admitted)
            return; // clients only listen
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        const QByteArray secret = message.value(QStringLiteral("token")).toString().toUtf8();
        if (auth_.fromSecret(secret) == Auth::Access::Denied) {
            ref.socket->close(QWebSocketProtocol::CloseCode(CloseUnauthorized),
                              QStringLiteral("wrong token"));
            return;
        }
        admit(ref);
    });
    clients_.push_back(std::move(client));
    if (!auth_.tokensRequired()) {
        admit(ref);
        return;
    }
    ref.tokenTimer.setSingleShot(true);
    connect(&ref.tokenTimer, &QTimer::timeout, this, [&ref] {
        ref.socket->close(QWebSocketProtocol::CloseCode(CloseUnauthorized),
                          QStringLiteral("no token"));
    });
    ref.tokenTimer.start(TokenWait);
}

void EventStream::admit(Client& client)
{
    client.tokenTimer.stop();
    client.admitted = true;
    // Built once for every client that joins before the next change: many pages opening at
    // once then share one copy instead of each leaving its own among their sockets' buffers.
    if (!stateText_)
        stateText_ = QString::fromUtf8(stateMessage(engine_));
    client.socket->sendTextMessage(*stateText_);
}

void EventStream::broadcast(const QByteArray& message)
{
    const QString text = QString::fromUtf8(message);
    std::vector<QWebSocket*> slow;
    for (const auto& client : clients_) {
        if (!client->admitted)
            continue;
        // A reader that stopped reading is not allowed to grow our memory.
        if (client->socket->bytesToWrite() > MaxBacklogBytes) {
            slow.push_back(client->socket.get());
            continue;
        }
        client->socket->sendTextMessage(text);
    }
    for (QWebSocket* socket : slow)
        socket->abort();
}

void EventStream::drop(QWebSocket* socket)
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
