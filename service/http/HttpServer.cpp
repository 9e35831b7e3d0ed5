#include "HttpServer.h"

#include "Sockets.h"
#include "WebSocket.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTimer>

#include <microhttpd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

namespace quenvor::service {

Q_LOGGING_CATEGORY(lcServer, "quenvor.http.server", QtWarningMsg)

namespace {

// Each connection's buffer for its request line and headers (the body goes to our own) and
// for its answer's headers. The library reads headers into half of it at most, and answers a
// larger head with its own 431: twice ours, so that we answer first. Pages that are not
// touched cost nothing.
constexpr size_t ConnectionMemory = 4 * HttpServer::MaxHeadBytes;

constexpr QByteArrayView WebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// RFC 9110's token: what a header name may be made of.
bool isToken(QByteArrayView name)
{
    static constexpr QByteArrayView Others = "!#$%&'*+-.^_`|~";
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               Others.contains(c);
    });
}

bool hasControl(QByteArrayView text, bool tabAllowed)
{
    return std::any_of(text.begin(), text.end(), [&](char c) {
        return (uchar(c) < 0x20 && !(tabAllowed && c == '\t')) || c == 0x7f;
    });
}

bool isWebSocketUpgrade(const HttpRequest& request)
{
    return request.header("upgrade").trimmed().toLower() == "websocket" &&
           request.header("connection").toLower().contains("upgrade");
}

// Paths and queries reach the handlers as sent; they decode what they need themselves.
size_t keepEscaped(void*, MHD_Connection*, char* text)
{
    return std::strlen(text);
}

void logFromLibrary(void*, const char* format, va_list arguments)
{
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    // The library's messages name states and system errors, never header values; only at
    // debug level, for they repeat what a hostile client makes happen.
    qCDebug(lcServer).noquote() << QByteArray(line).trimmed();
}

MHD_Result addHeaders(void* data, MHD_ValueKind, const char* key, const char* value)
{
    auto* request = static_cast<HttpRequest*>(data);
    request->headers.append({QByteArray(key).toLower(), QByteArray(value ? value : "")});
    return MHD_YES;
}

MHD_Result addArgument(void* data, MHD_ValueKind, const char* key, const char* value)
{
    auto* query = static_cast<QByteArray*>(data);
    if (!query->isEmpty())
        query->append('&');
    query->append(key);
    if (value)
        query->append('=').append(value);
    return MHD_YES;
}

bool queue(MHD_Connection* connection, const HttpReply& reply, bool close)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        size_t(reply.body.size()), const_cast<char*>(reply.body.constData()),
        MHD_RESPMEM_MUST_COPY);
    if (!response)
        return false;
    if (!reply.contentType.isEmpty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                reply.contentType.constData());
    for (const auto& [name, value] : reply.headers)
        MHD_add_response_header(response, name.constData(), value.constData());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, unsigned(reply.status), response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

HttpReply failureOf(int status, const char* message)
{
    return HttpReply::error(status, QString::fromLatin1(message));
}

} // namespace

/// One listen address: a libmicrohttpd daemon on our event loop.
struct HttpServer::Daemon {
    HttpServer* server = nullptr;
    MHD_Daemon* mhd = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer timer;
    bool tls = false;
    QHostAddress address;
    QByteArray certificate; ///< PEM, kept for the daemon's lifetime
    QByteArray key;

    /// Lets the library do what is due, then waits for its descriptor or its next time-out.
    void run()
    {
        MHD_run(mhd);
        MHD_UNSIGNED_LONG_LONG wait = 0;
        if (MHD_get_timeout(mhd, &wait) == MHD_YES)
            timer.start(int(std::min<MHD_UNSIGNED_LONG_LONG>(wait, INT_MAX)));
        else
            timer.stop();
    }
    /// Soon, from the event loop: after something changed outside run().
    void poke() { timer.start(0); }

    static MHD_Result admit(void* cls, const sockaddr* address, socklen_t length);
    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* upload,
                             size_t* uploadSize, void** context);
    static void completed(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode code);
    static void connectionEvent(void* cls, MHD_Connection* connection, void** context,
                                MHD_ConnectionNotificationCode code);
    static void upgraded(void* cls, MHD_Connection* connection, void* context, const char* extra,
                         size_t extraSize, MHD_socket socket, MHD_UpgradeResponseHandle* handle);
};

/// One connection: the deadline for the next request's headers, and its place among those
/// that may give way to a new connection.
struct HttpServer::Link {
    MHD_Connection* connection = nullptr;
    QTimer deadline;
    bool upgraded = false;
    /// Upgraded and handed over whole: open still, but no longer the library's.
    bool detached = false;
    bool evicted = false;
    std::list<Link*>* queue = nullptr;
    std::list<Link*>::iterator place;
};

/// An upgraded connection's handle, given back to the library once: by its WebSocket, or by
/// the server when it stops first.
struct HttpServer::Upgrade {
    MHD_UpgradeResponseHandle* handle = nullptr;
    Daemon* daemon = nullptr;

    void release()
    {
        if (!handle)
            return;
        MHD_upgrade_action(std::exchange(handle, nullptr), MHD_UPGRADE_ACTION_CLOSE);
        daemon->poke();
    }
};

/// One request, from its headers to its answer.
struct HttpServer::Exchange {
    Daemon* daemon = nullptr;
    MHD_Connection* connection = nullptr;
    HttpRequest request;
    HttpReply reply;                ///< while held
    std::optional<HttpReply> ready; ///< to be written once the connection is resumed
};

HttpServer::Link* HttpServer::linkOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HttpServer::Link*>(info->socket_context) : nullptr;
}

namespace {

sockets::Handle socketOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? sockets::Handle(info->connect_fd) : -1;
}

} // namespace

void HttpServer::Daemon::connectionEvent(void* cls, MHD_Connection* connection, void** context,
                                         MHD_ConnectionNotificationCode code)
{
    auto* daemon = static_cast<Daemon*>(cls);
    HttpServer& server = *daemon->server;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* link = new Link;
        link->connection = connection;
        ++server.open_;
        server.queueForEviction(link, &server.fresh_);
        link->deadline.setSingleShot(true);
        // Ends the connection the way a client would; the library then closes it.
        QObject::connect(&link->deadline, &QTimer::timeout, daemon->server, [link] {
            const sockets::Handle socket = socketOf(link->connection);
            if (socket >= 0)
                sockets::shutdown(socket);
        });
        link->deadline.start(server.idleTimeout_);
        *context = link;
        return;
    }
    auto* link = static_cast<Link*>(*context);
    *context = nullptr;
    if (!link)
        return;
    server.queueForEviction(link, nullptr);
    // A detached connection stays open, and counted, until its WebSocket lets it go.
    if (!link->detached)
        --server.open_;
    if (link->evicted)
        --server.evicting_;
    delete link;
    // At its limit the library leaves the listening socket out of its wait until it runs
    // again, and nothing else may wake it: so it runs again now.
    daemon->poke();
}

MHD_Result HttpServer::Daemon::admit(void* cls, const sockaddr*, socklen_t)
{
    HttpServer& server = *static_cast<Daemon*>(cls)->server;
    if (server.stopping_)
        return MHD_NO;
    if (server.open_ - server.evicting_ < server.connectionLimit_)
        return MHD_YES;
    return server.evictOne() ? MHD_YES : MHD_NO;
}

void HttpServer::Daemon::completed(void* cls, MHD_Connection* connection, void** context,
                                   MHD_RequestTerminationCode)
{
    auto* daemon = static_cast<Daemon*>(cls);
    HttpServer& server = *daemon->server;
    auto* exchange = static_cast<Exchange*>(*context);
    *context = nullptr;
    if (exchange) {
        server.held_.remove(exchange);
        --server.exchanges_;
    }
    delete exchange;
    Link* link = linkOf(connection);
    if (link && !link->upgraded && !link->evicted) {
        link->deadline.start(server.idleTimeout_);
        server.queueForEviction(link, &server.idle_);
    }
}

MHD_Result HttpServer::Daemon::access(void* cls, MHD_Connection* connection, const char* url,
                                      const char* method, const char* version, const char* upload,
                                      size_t* uploadSize, void** context)
{
    auto* daemon = static_cast<Daemon*>(cls);
    HttpServer& server = *daemon->server;
    auto* exchange = static_cast<Exchange*>(*context);
    try {
        if (!exchange) {
            exchange = new Exchange;
            *context = exchange;
            ++server.exchanges_;
            exchange->daemon = daemon;
            exchange->connection = connection;
            if (Link* link = linkOf(connection))
                server.queueForEviction(link, nullptr);
            if (server.stopping_)
                return queue(connection, failureOf(503, "the service is stopping"), true) ? MHD_YES
                                                                                          : MHD_NO;
            HttpRequest& request = exchange->request;
            request.method = method;
            request.version = version;
            request.path = url;
            MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &addArgument,
                                      &request.query);
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &addHeaders, &request);
            if (const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
                request.peer = QHostAddress(info->client_addr);
            if (const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE))
                request.headSize = qsizetype(info->header_size);

            const bool bodyFollows = request.hasHeader("transfer-encoding") ||
                                     request.header("content-length").trimmed().toLongLong() > 0;
            // A body has as long as the headers had, however slowly it trickles in.
            if (Link* link = linkOf(connection)) {
                if (bodyFollows)
                    link->deadline.start(server.idleTimeout_);
                else
                    link->deadline.stop();
            }
            if (auto refusal = server.refuseFraming(request))
                return queue(connection, *refusal, true) ? MHD_YES : MHD_NO;
            if (isWebSocketUpgrade(request))
                return server.upgrade(*daemon, *exchange) ? MHD_YES : MHD_NO;
            // Refused before the body is sent, so that "Expect: 100-continue" gets its answer
            // at once. A body left unread ends the connection.
            if (server.guard_) {
                if (auto refusal = server.guard_(request))
                    return queue(connection, *refusal, bodyFollows) ? MHD_YES : MHD_NO;
            }
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            // Only a chunked body gets here too large: its size was not announced.
            if (exchange->request.body.size() + qint64(*uploadSize) > MaxRequestBytes)
                return MHD_NO;
            exchange->request.body.append(upload, qsizetype(*uploadSize));
            *uploadSize = 0;
            return MHD_YES;
        }
        if (Link* link = linkOf(connection))
            link->deadline.stop();
        if (exchange->ready) {
            const HttpReply reply = *std::exchange(exchange->ready, std::nullopt);
            return queue(connection, reply, server.stopping_) ? MHD_YES : MHD_NO;
        }
        if (server.stopping_)
            return queue(connection, failureOf(503, "the service is stopping"), true) ? MHD_YES
                                                                                      : MHD_NO;
        if (qsizetype(server.held_.size()) >= MaxHeldAnswers)
            return queue(connection, failureOf(503, "too many changes wait to be saved; try again"),
                         false)
                       ? MHD_YES
                       : MHD_NO;
        HttpRequest request = exchange->request;
        // HEAD is answered as GET; the library leaves the body out.
        if (request.method == "HEAD")
            request.method = "GET";
        HttpReply reply = server.dispatch(request);
        if (server.observer_)
            server.observer_(request, reply.status);
        if (reply.afterSave != 0) {
            exchange->reply = std::move(reply);
            server.held_.push_back(exchange);
            MHD_suspend_connection(connection);
            return MHD_YES;
        }
        return queue(connection, reply, false) ? MHD_YES : MHD_NO;
    } catch (...) {
        return queue(connection, failureOf(500, "internal error"), true) ? MHD_YES : MHD_NO;
    }
}

void HttpServer::Daemon::upgraded(void* cls, MHD_Connection* connection, void* context,
                                  const char* extra, size_t extraSize, MHD_socket socket,
                                  MHD_UpgradeResponseHandle* handle)
{
    auto* daemon = static_cast<Daemon*>(cls);
    HttpServer& server = *daemon->server;
    auto* exchange = static_cast<Exchange*>(context);
    Link* link = linkOf(connection);
    if (link)
        link->upgraded = true;
    auto upgrade = std::make_shared<Upgrade>(Upgrade{handle, daemon});
    if (server.stopping_) {
        upgrade->release();
        return;
    }
    QByteArray alreadyRead(extra, qsizetype(extraSize));
    HttpRequest handshake = exchange ? exchange->request : HttpRequest{};
    sockets::Handle own = sockets::Handle(socket);
    std::function<void()> release = [upgrade] { upgrade->release(); };
    // Without TLS the socket is the client's own: with a copy of it the library frees the
    // connection (its whole memory pool) now rather than when the WebSocket ends. Under TLS
    // the library goes on carrying the bytes.
    const sockets::Handle copy = daemon->tls || !link ? -1 : sockets::duplicate(own);
    if (copy >= 0) {
        link->detached = true;
        upgrade->release();
        own = copy;
        release = [server = QPointer<HttpServer>(&server), daemon, copy] {
            sockets::close(copy);
            if (server) {
                --server->open_;
                daemon->poke();
            }
        };
    }
    auto* webSocket =
        new WebSocket(own, std::move(alreadyRead), std::move(handshake), std::move(release));
    std::erase_if(server.upgrades_, [](const std::weak_ptr<Upgrade>& other) {
        const std::shared_ptr<Upgrade> live = other.lock();
        return !live || !live->handle;
    });
    if (copy < 0)
        server.upgrades_.push_back(upgrade);
    server.webSockets_.removeAll(nullptr);
    server.webSockets_ << webSocket;
    if (server.isSignalConnected(QMetaMethod::fromSignal(&HttpServer::webSocketConnected)))
        emit server.webSocketConnected(webSocket);
    else
        webSocket->deleteLater();
}

bool HttpServer::upgrade(Daemon& daemon, Exchange& exchange)
{
    MHD_Connection* connection = exchange.connection;
    const HttpRequest& request = exchange.request;
    if (request.method != "GET")
        return queue(connection, failureOf(400, "a WebSocket opens with GET"), true);
    if (upgradeRefusal_) {
        if (auto refusal = upgradeRefusal_(request))
            return queue(connection, *refusal, true);
    }
    if (request.header("sec-websocket-version").trimmed() != "13") {
        HttpReply reply = failureOf(426, "this server speaks WebSocket version 13");
        reply.headers.append({QByteArrayLiteral("Sec-WebSocket-Version"), QByteArray("13")});
        return queue(connection, reply, true);
    }
    const QByteArray key = request.header("sec-websocket-key").trimmed();
    if (QByteArray::fromBase64(key).size() != 16)
        return queue(connection, failureOf(400, "no valid Sec-WebSocket-Key"), true);
    const QByteArray accept =
        QCryptographicHash::hash(key + WebSocketGuid.toByteArray(), QCryptographicHash::Sha1)
            .toBase64();
    MHD_Response* response = MHD_create_response_for_upgrade(&Daemon::upgraded, &daemon);
    if (!response)
        return false;
    MHD_add_response_header(response, MHD_HTTP_HEADER_UPGRADE, "websocket");
    MHD_add_response_header(response, "Sec-WebSocket-Accept", accept.constData());
    // From here on the connection is the WebSocket's: no request deadline applies to it.
    if (Link* link = linkOf(connection))
        link->upgraded = true;
    const MHD_Result queued =
        MHD_queue_response(connection, MHD_HTTP_SWITCHING_PROTOCOLS, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

QByteArray HttpRequest::header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (key == name)
            return value;
    }
    return {};
}

bool HttpRequest::hasHeader(QByteArrayView name) const
{
    return std::any_of(headers.cbegin(), headers.cend(),
                       [&](const auto& header) { return header.first == name; });
}

HttpReply HttpReply::json(const QJsonObject& object, int status)
{
    return HttpReply{
        status, "application/json", QJsonDocument(object).toJson(QJsonDocument::Compact), {}};
}

HttpReply HttpReply::error(int status, const QString& message)
{
    return json(QJsonObject{{QStringLiteral("error"), message}}, status);
}

HttpReply HttpReply::text(const QByteArray& body, int status)
{
    return HttpReply{status, "text/plain; charset=utf-8", body, {}};
}

HttpServer::HttpServer(QObject* parent) : QObject(parent) {}

HttpServer::~HttpServer()
{
    stop();
    for (const QPointer<WebSocket>& webSocket : std::as_const(webSockets_)) {
        if (webSocket)
            webSocket->abort();
    }
    // A WebSocket that outlives us must not hand its connection to a daemon that is gone.
    for (const std::weak_ptr<Upgrade>& upgrade : upgrades_) {
        if (const std::shared_ptr<Upgrade> live = upgrade.lock())
            live->release();
    }
    // A suspended connection must be resumed before its daemon may stop.
    for (Exchange* exchange : std::as_const(held_)) {
        exchange->ready = failureOf(503, "the service is stopping");
        MHD_resume_connection(exchange->connection);
    }
    held_.clear();
    QList<sockets::Handle> waits;
    for (const std::unique_ptr<Daemon>& daemon : daemons_) {
        daemon->notifier.reset();
        daemon->timer.stop();
        if (const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon->mhd, MHD_DAEMON_INFO_EPOLL_FD))
            waits << sockets::Handle(info->epoll_fd);
    }
    // The answers on their way, and those to requests that were coming in, are written; a
    // client that does not read them is not waited for long. A request may be under way on a
    // connection that looks idle, for its headers have not all come: those get a moment too.
    const QDeadlineTimer grace(StopGrace);
    const QDeadlineTimer idleGrace(StopIdleGrace);
    while (true) {
        for (const std::unique_ptr<Daemon>& daemon : daemons_)
            MHD_run(daemon->mhd);
        const bool answering = exchanges_ > 0 && !grace.hasExpired();
        const bool open = (!fresh_.empty() || !idle_.empty()) && !idleGrace.hasExpired();
        if (!answering && !open)
            break;
        (void)sockets::waitReadable(waits, int(std::min<qint64>(grace.remainingTime(), 50)));
    }
    for (const std::unique_ptr<Daemon>& daemon : daemons_)
        MHD_stop_daemon(daemon->mhd);
}

void HttpServer::stop()
{
    if (stopping_)
        return;
    stopping_ = true;
    for (const std::unique_ptr<Daemon>& daemon : daemons_) {
        const MHD_socket listening = MHD_quiesce_daemon(daemon->mhd);
        if (listening != MHD_INVALID_SOCKET)
            sockets::close(sockets::Handle(listening));
    }
}

void HttpServer::queueForEviction(Link* link, std::list<Link*>* queue)
{
    if (link->queue)
        link->queue->erase(link->place);
    link->queue = queue;
    if (queue)
        link->place = queue->insert(queue->end(), link);
}

bool HttpServer::evictOne()
{
    if (evicting_ >= MaxEvicting)
        return false;
    for (std::list<Link*>* queue : {&fresh_, &idle_}) {
        if (queue->empty())
            continue;
        Link* link = queue->front();
        queueForEviction(link, nullptr);
        link->evicted = true;
        link->deadline.stop();
        ++evicting_;
        const sockets::Handle socket = socketOf(link->connection);
        if (socket >= 0)
            sockets::shutdown(socket);
        return true;
    }
    return false;
}

void HttpServer::setIdleTimeout(std::chrono::seconds timeout)
{
    idleTimeout_ = std::max(timeout, std::chrono::seconds(1));
}

void HttpServer::setTlsFiles(const QString& certificate, const QString& key)
{
    tlsCertificate_ = certificate;
    tlsKey_ = key;
}

bool HttpServer::listen(const QList<ListenAddress>& addresses, QString& error)
{
    const auto where = [](const ListenAddress& address) {
        const QString form = address.address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? QStringLiteral("[%1]:%2")
                                 : QStringLiteral("%1:%2");
        return form.arg(address.address.toString()).arg(address.port);
    };
    // Driven from our event loop through its epoll descriptor; elsewhere it would need a driver
    // of its own.
    if (MHD_is_feature_supported(MHD_FEATURE_EPOLL) != MHD_YES) {
        error = QStringLiteral("this libmicrohttpd has no epoll, which quenvord needs");
        return false;
    }
    QByteArray certificate;
    QByteArray key;
    const bool anyTls = std::any_of(addresses.cbegin(), addresses.cend(),
                                    [](const ListenAddress& address) { return address.https; });
    if (anyTls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            error = QStringLiteral("this libmicrohttpd has no TLS, so https:// cannot be served");
            return false;
        }
        for (const auto& [path, bytes, name] :
             {std::tuple{tlsCertificate_, &certificate, "tls-cert"},
              std::tuple{tlsKey_, &key, "tls-key"}}) {
            QFile file(path);
            if (path.isEmpty()) {
                error = QStringLiteral("https:// needs %1 in [http]").arg(QLatin1String(name));
                return false;
            }
            if (!file.open(QIODevice::ReadOnly)) {
                error = QStringLiteral("cannot read %1 %2: %3")
                            .arg(QLatin1String(name), path, file.errorString());
                return false;
            }
            *bytes = file.read(1024 * 1024);
        }
    }

    // Client connections never take the descriptors the boards, the state and the broker need;
    // those closing for new ones come out of that reserve too.
    const quint64 descriptors = sockets::descriptorLimit();
    const quint64 limit =
        descriptors == 0
            ? 1000
            : (descriptors > ReservedDescriptors ? descriptors - ReservedDescriptors : 16);
    connectionLimit_ = unsigned(std::clamp<quint64>(limit, 16, 1u << 20));
    if (maxConnections_ > 0)
        connectionLimit_ = std::min(connectionLimit_, maxConnections_);
    perAddressLimit_ = std::min(connectionLimit_, MaxConnectionsPerAddress);

    std::vector<std::unique_ptr<Daemon>> started;
    for (const ListenAddress& address : addresses) {
        auto daemon = std::make_unique<Daemon>();
        daemon->server = this;
        daemon->tls = address.https;
        daemon->address = address.address;
        daemon->certificate = certificate;
        daemon->key = key;
        const QByteArray socketAddress = sockets::socketAddress(address.address, address.port);
        unsigned flags =
            MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_ALLOW_UPGRADE | MHD_USE_ERROR_LOG;
        if (address.address.protocol() == QAbstractSocket::IPv6Protocol)
            flags |= MHD_USE_IPv6;
        if (address.https)
            flags |= MHD_USE_TLS;
        std::vector<MHD_OptionItem> options{
            {MHD_OPTION_SOCK_ADDR, 0, const_cast<char*>(socketAddress.constData())},
            {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&Daemon::completed), daemon.get()},
            {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&Daemon::connectionEvent), daemon.get()},
            {MHD_OPTION_UNESCAPE_CALLBACK, intptr_t(&keepEscaped), nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(idleTimeout_.count()), nullptr},
            // Ours is for all the daemons together (admit()); the library's own would take the
            // listening socket out of its wait.
            {MHD_OPTION_CONNECTION_LIMIT, intptr_t(connectionLimit_ + MaxEvicting), nullptr},
            {MHD_OPTION_PER_IP_CONNECTION_LIMIT, intptr_t(perAddressLimit_), nullptr},
            // Its strict level answers a missing Host with its own page (and its header block
            // twice), and yet takes whitespace before a colon; refuseFraming() does both.
            {MHD_OPTION_STRICT_FOR_CLIENT, 0, nullptr},
            {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(ConnectionMemory), nullptr},
        };
        if (address.https) {
            options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, daemon->certificate.data()});
            options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, daemon->key.data()});
        }
        options.push_back({MHD_OPTION_END, 0, nullptr});
        // The logger comes first, so that no message goes to the library's own.
        daemon->mhd =
            MHD_start_daemon(flags, address.port, &Daemon::admit, daemon.get(), &Daemon::access,
                             daemon.get(), MHD_OPTION_EXTERNAL_LOGGER, &logFromLibrary, nullptr,
                             MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
        if (!daemon->mhd) {
            error = QStringLiteral("cannot listen on %1: %2")
                        .arg(where(address), address.https
                                                 ? QStringLiteral("the address is taken, or "
                                                                  "tls-cert and tls-key do not "
                                                                  "make a usable pair")
                                                 : QString::fromLocal8Bit(std::strerror(errno)));
            for (const std::unique_ptr<Daemon>& other : started)
                MHD_stop_daemon(other->mhd);
            return false;
        }
        started.push_back(std::move(daemon));
    }
    for (std::unique_ptr<Daemon>& daemon : started) {
        Daemon* raw = daemon.get();
        const MHD_DaemonInfo* info = MHD_get_daemon_info(raw->mhd, MHD_DAEMON_INFO_EPOLL_FD);
        raw->notifier =
            std::make_unique<QSocketNotifier>(qintptr(info->epoll_fd), QSocketNotifier::Read);
        connect(raw->notifier.get(), &QSocketNotifier::activated, this, [raw] { raw->run(); });
        raw->timer.setSingleShot(true);
        connect(&raw->timer, &QTimer::timeout, this, [raw] { raw->run(); });
        if (!raw->tls && !isLoopback(raw->address))
            qWarning(
                "%s is plain HTTP beyond loopback: tokens cross the network in clear; "
                "listen on https:// with tls-cert and tls-key instead",
                qPrintable(
                    where(ListenAddress{raw->address, 0, false}).section(QLatin1Char(':'), 0, -2)));
        daemons_.push_back(std::move(daemon));
    }
    return true;
}

QStringList HttpServer::urls() const
{
    QStringList urls;
    for (const std::unique_ptr<Daemon>& daemon : daemons_) {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon->mhd, MHD_DAEMON_INFO_BIND_PORT);
        const QHostAddress& address = daemon->address;
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? QStringLiteral("[%1]").arg(address.toString())
                                 : address.toString();
        urls << QStringLiteral("%1://%2:%3")
                    .arg(daemon->tls ? QStringLiteral("https") : QStringLiteral("http"), host)
                    .arg(info ? info->port : 0);
    }
    return urls;
}

void HttpServer::setGuard(HttpHandler guard)
{
    guard_ = std::move(guard);
}

void HttpServer::setUpgradeCheck(HttpHandler check)
{
    upgradeRefusal_ = std::move(check);
}

void HttpServer::addHandler(HttpHandler handler)
{
    handlers_ << std::move(handler);
}

HttpReply HttpServer::dispatch(const HttpRequest& request) const
{
    if (guard_) {
        if (auto reply = guard_(request))
            return *reply;
    }
    for (const HttpHandler& handler : handlers_) {
        if (auto reply = handler(request))
            return *reply;
    }
    return HttpReply::error(404, QStringLiteral("no such path"));
}

std::optional<HttpReply> HttpServer::refuseFraming(const HttpRequest& request) const
{
    if (request.headSize > MaxHeadBytes)
        return HttpReply::error(
            431, QStringLiteral("the request line and headers take more than %1 bytes")
                     .arg(MaxHeadBytes));
    if (request.headers.size() > MaxHeaders)
        return HttpReply::error(431, QStringLiteral("more than %1 headers").arg(MaxHeaders));
    if (hasControl(request.path, false) || request.path.contains(' '))
        return HttpReply::error(400, QStringLiteral("a space or control character in the path"));
    QByteArrayList hosts;
    QByteArrayList lengths;
    QByteArrayList codings;
    for (const auto& [name, value] : request.headers) {
        // Whitespace before the colon, or no name at all: a proxy may read another request.
        if (!isToken(name))
            return HttpReply::error(400, QStringLiteral("a header name that is empty or has "
                                                        "whitespace or a separator in it"));
        if (hasControl(value, true))
            return HttpReply::error(400, QStringLiteral("a control character in a header value"));
        // The library joins a folded line to the name before it: "content-length: 5\r\n 0"
        // comes as "content-length0".
        for (const QByteArrayView framing : {"content-length", "transfer-encoding"}) {
            if (name.size() > framing.size() && name.startsWith(framing))
                return HttpReply::error(400, QStringLiteral("a folded header line"));
        }
        if (name == "host")
            hosts << value.trimmed();
        else if (name == "content-length")
            lengths << value.trimmed();
        else if (name == "transfer-encoding")
            codings << value.trimmed().toLower();
    }
    // Behind a proxy, two of them let the proxy and us read different requests.
    if (hosts.size() > 1)
        return HttpReply::error(400, QStringLiteral("more than one Host header"));
    if (hosts.isEmpty() && request.version == "HTTP/1.1")
        return HttpReply::error(400, QStringLiteral("HTTP/1.1 needs a Host header"));
    if (std::any_of(lengths.cbegin(), lengths.cend(),
                    [&](const QByteArray& length) { return length != lengths.constFirst(); }))
        return HttpReply::error(400, QStringLiteral("Content-Length headers that disagree"));
    if (!lengths.isEmpty() && request.hasHeader("transfer-encoding"))
        return HttpReply::error(400, QStringLiteral("both Content-Length and Transfer-Encoding"));
    // Any other coding the library would read as a body that ends only with the connection.
    if (!codings.isEmpty() && codings != QByteArrayList{"chunked"})
        return HttpReply::error(501, QStringLiteral("a body's only transfer coding here is "
                                                    "chunked"));
    if (!lengths.isEmpty()) {
        bool ok = false;
        const qint64 length = lengths.constFirst().toLongLong(&ok);
        if (!ok || length < 0)
            return HttpReply::error(400, QStringLiteral("Content-Length is not a number"));
        if (length > MaxRequestBytes)
            return HttpReply::error(413,
                                    QStringLiteral("request too large: a body has at most %1 bytes")
                                        .arg(MaxRequestBytes));
    }
    return std::nullopt;
}

void HttpServer::release(quint64 upTo)
{
    resumeHeld(upTo, std::nullopt);
}

void HttpServer::fail(quint64 upTo, const HttpReply& failure)
{
    resumeHeld(upTo, failure);
}

void HttpServer::resumeHeld(quint64 upTo, const std::optional<HttpReply>& failure)
{
    for (auto it = held_.begin(); it != held_.end();) {
        Exchange* exchange = *it;
        const bool due = exchange->reply.afterSave <= upTo;
        // A client that went away is not kept waiting for: its answer goes nowhere now.
        if (!due && !sockets::peerHasClosed(socketOf(exchange->connection))) {
            ++it;
            continue;
        }
        HttpReply reply = due && failure ? *failure : exchange->reply;
        reply.afterSave = 0;
        exchange->ready = std::move(reply);
        MHD_resume_connection(exchange->connection);
        exchange->daemon->poke();
        it = held_.erase(it);
    }
}

} // namespace quenvor::service
