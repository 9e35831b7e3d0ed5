#pragma once

#include "Config.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

struct MHD_Connection;

namespace quenvor::service {

/// A request as our handlers see it, whatever server library carried it.
struct HttpRequest {
    QByteArray method;                            ///< "GET", "PUT", ...
    QByteArray version;                           ///< "HTTP/1.1" or "HTTP/1.0"
    QByteArray path;                              ///< as sent, still percent-encoded, no query
    QByteArray query;                             ///< after '?', may be empty
    QList<QPair<QByteArray, QByteArray>> headers; ///< names in lower case
    QByteArray body;
    QHostAddress peer;
    qsizetype headSize = 0; ///< bytes of the request line and headers as they came

    /// The first header of that (lower-case) name; empty when absent.
    [[nodiscard]] QByteArray header(QByteArrayView name) const;
    [[nodiscard]] bool hasHeader(QByteArrayView name) const;
};

/// An answer: a status, a content type, a body and any further headers.
struct HttpReply {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    /// Non-zero: held until the server is told that this save is done (see release()).
    quint64 afterSave = 0;

    [[nodiscard]] static HttpReply json(const QJsonObject& object, int status = 200);
    /// {"error":"message"}
    [[nodiscard]] static HttpReply error(int status, const QString& message);
    [[nodiscard]] static HttpReply text(const QByteArray& body, int status = 200);
};

/// Returns an answer, or nothing to let the next handler try.
using HttpHandler = std::function<std::optional<HttpReply>(const HttpRequest&)>;

class WebSocket;

/// Our thin adapter over libmicrohttpd, driven from Qt's event loop: one daemon per listen
/// address, its epoll descriptor under a socket notifier and its time-outs on a timer. Every
/// request becomes an HttpRequest for the guard and then the handlers in order; an answer that
/// waits for a save suspends its connection; a WebSocket upgrade becomes a WebSocket. The
/// library owns HTTP: framing, keep-alive, pipelining, HEAD, 100-continue and time-outs. One
/// connection limit holds for all the addresses together; at it, a new connection takes the place
/// of the oldest one that has no request under way (a TLS handshake or a first request that has not
/// come yet, then an idle keep-alive), or is closed at once, and the listeners keep listening.
class HttpServer : public QObject {
    Q_OBJECT
public:
    /// Largest request body; a larger announced one gets 413 before it is sent, a larger
    /// chunked one closes the connection.
    static constexpr qint64 MaxRequestBytes = 64 * 1024;
    /// Answers held for a save at most; beyond it a request is refused before it changes
    /// anything. Saves take milliseconds, so only a stuck disk comes near it.
    static constexpr qsizetype MaxHeldAnswers = 1024;
    /// More request headers than this get 431.
    static constexpr int MaxHeaders = 100;
    /// A request line and headers larger than this get 431: a browser's cookies fit.
    static constexpr qsizetype MaxHeadBytes = 16 * 1024;
    /// Descriptors kept free of client connections for the boards, the state and the broker.
    static constexpr quint64 ReservedDescriptors = 128;
    /// Connections pushed out for new ones that may be closing at once, above the limit.
    static constexpr unsigned MaxEvicting = 16;
    /// How long a stop waits for the answers that are on their way.
    static constexpr std::chrono::milliseconds StopGrace{2000};
    /// How long a stop waits for requests on connections that are open but not in a request.
    static constexpr std::chrono::milliseconds StopIdleGrace{500};
    /// Connections from one address at most.
    static constexpr unsigned MaxConnectionsPerAddress = 256;

    explicit HttpServer(QObject* parent = nullptr);
    /// Answers what is held with 503, and what comes in meanwhile too, and writes the answers
    /// on their way (for StopGrace at most) before the daemons stop. No handler is called from
    /// here on.
    ~HttpServer() override;

    /// Idle keep-alive connections close after this; a request's headers must also arrive
    /// within it, counted from the connection or the previous answer. Set before listen().
    void setIdleTimeout(std::chrono::seconds timeout);
    /// At most this many client connections whatever the descriptors allow (0: no cap of its
    /// own), for a server beside the main one. Set before listen().
    void setMaxConnections(unsigned most) { maxConnections_ = most; }
    /// Certificate and key (PEM files) for the https:// addresses. Set before listen().
    void setTlsFiles(const QString& certificate, const QString& key);

    /// Listens on every address; false with `error` set (and nothing listening) if any fails.
    [[nodiscard]] bool listen(const QList<ListenAddress>& addresses, QString& error);
    /// "http://127.0.0.1:8417" (or https://) for each address actually bound.
    [[nodiscard]] QStringList urls() const;
    /// Client connections that may be open at once (all addresses together), and from one
    /// address.
    [[nodiscard]] unsigned connectionLimit() const { return connectionLimit_; }
    [[nodiscard]] unsigned connectionLimitPerAddress() const { return perAddressLimit_; }

    /// Runs before the handlers; an answer from it is final (Host check, limits).
    void setGuard(HttpHandler guard);
    /// Decides on a WebSocket handshake: an answer refuses it, nothing lets it go on.
    void setUpgradeCheck(HttpHandler check);
    /// Handlers are tried in the order added; none answering is a 404.
    void addHandler(HttpHandler handler);
    /// Told of every request the handlers answered, with the status they gave (metrics).
    void setObserver(std::function<void(const HttpRequest&, int status)> observer)
    {
        observer_ = std::move(observer);
    }

    /// The request table in one call, as the network would drive it (tests, fuzzer).
    [[nodiscard]] HttpReply dispatch(const HttpRequest& request) const;
    /// What the network side adds before dispatch: framing checks (duplicate Host or
    /// Content-Length, a transfer coding other than chunked, header names that are not tokens,
    /// control characters in values, too many or too large headers), body size. An answer from
    /// it is final and closes the connection. Also for the fuzzer.
    [[nodiscard]] std::optional<HttpReply> refuseFraming(const HttpRequest& request) const;

    /// Writes the held answers whose save is `upTo` or earlier.
    void release(quint64 upTo);
    /// Answers the held requests whose save is `upTo` or earlier with `failure` instead.
    void fail(quint64 upTo, const HttpReply& failure);
    /// How many answers wait for a save. A connection's next request is read only after its
    /// answer has gone.
    [[nodiscard]] qsizetype heldAnswers() const { return qsizetype(held_.size()); }
    /// Client connections open now, WebSockets included.
    [[nodiscard]] unsigned openConnections() const { return open_; }

    /// Stops taking connections; from now on a request is answered 503 and reaches no handler.
    void stop();

signals:
    /// A WebSocket finished its handshake; the receiver takes ownership.
    void webSocketConnected(quenvor::service::WebSocket* socket);

private:
    struct Daemon;
    struct Exchange;
    struct Link;
    struct Upgrade;
    friend struct Daemon;

    static Link* linkOf(MHD_Connection* connection);
    bool upgrade(Daemon& daemon, Exchange& exchange);
    /// Makes `link` one of those that may give way to a new connection (or none of them).
    void queueForEviction(Link* link, std::list<Link*>* queue);
    /// Ends, for a new connection, the oldest one that has no request under way.
    bool evictOne();
    /// Answers held requests: released or failed ones, and those whose client has gone.
    void resumeHeld(quint64 upTo, const std::optional<HttpReply>& failure);

    std::vector<std::unique_ptr<Daemon>> daemons_;
    std::chrono::seconds idleTimeout_{30};
    QString tlsCertificate_;
    QString tlsKey_;
    unsigned connectionLimit_ = 0;
    unsigned maxConnections_ = 0;
    unsigned perAddressLimit_ = 0;
    HttpHandler guard_;
    HttpHandler upgradeRefusal_;
    QList<HttpHandler> handlers_;
    std::function<void(const HttpRequest&, int)> observer_;
    std::list<Exchange*> held_;
    qsizetype exchanges_ = 0; ///< requests between their headers and their answer's end
    unsigned open_ = 0;
    unsigned evicting_ = 0;
    std::list<Link*> fresh_; ///< no request yet (TLS handshake, first headers), oldest first
    std::list<Link*> idle_;  ///< between requests, oldest first
    bool stopping_ = false;
    QList<QPointer<WebSocket>> webSockets_;
    std::vector<std::weak_ptr<Upgrade>> upgrades_;
};

} // namespace quenvor::service
