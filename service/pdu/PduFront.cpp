/*
 * Takes power requests over HTTP and over a TCP line port and turns them into StateEngine calls.
 * Both servers end in carryOut, whose Result holds acceptance, a save sequence and a status word;
 * HTTP requests also have guard and the parsing in handle. A change made at once carries its
 * sequence into the reply, and the engine's saved and saveFailed signals, wired up in start(),
 * release or fail what waits on it. A delayed on or off is accepted at once and runs later from a
 * timer owned by this object.
 */
#include "PduFront.h"

#include "Auth.h"
#include "PduLineServer.h"
#include "StateEngine.h"

#include <QDebug>
#include <QTimer>

namespace quenvor::service {

namespace {

// The refusal does not say which check failed: a bad path, an unknown alias and an engine error
// all read the same.
const QByteArray Accepted = QByteArrayLiteral("OK - accepted request\n");
const QByteArray Invalid = QByteArrayLiteral("Invalid request\n");

// A dual-stack socket reports an IPv4 peer in IPv6-mapped form; unmapping it gives one client the
// same name on either kind of socket.
QString clientOf(const QHostAddress& peer)
{
    bool mapped = false;
    const quint32 ipv4 = peer.toIPv4Address(&mapped);
    return mapped ? QHostAddress(ipv4).toString() : peer.toString();
}

// Also the answer for a reply whose save failed, see start().
HttpReply invalid()
{
    HttpReply reply = HttpReply::text(Invalid, 500);
    reply.contentType = "text/plain";
    return reply;
}

HttpReply plain(const QByteArray& body, int status = 200)
{
    HttpReply reply = HttpReply::text(body, status);
    reply.contentType = "text/plain";
    return reply;
}

} // namespace

// Keeps references only, so the engine and auth must outlive this object.
PduFront::PduFront(StateEngine& engine, const Auth& auth, QObject* parent)
    : QObject(parent), engine_(engine), auth_(auth)
{
}

// The servers hold lambdas that capture this, so they go first, while the settings and the engine
// reference those lambdas use still exist.
PduFront::~PduFront()
{
    stop();
    http_.reset();
    lines_.reset();
}

// Returns an empty string on success, otherwise the error with the setting it belongs to, at the
// first port that fails.
QString PduFront::start(const PduSettings& settings, std::chrono::seconds idleTimeout)
{
    // Stored before any port opens, because the servers' callbacks read it on each request.
    settings_ = settings;
    if (settings.listen) {
        http_ = std::make_unique<HttpServer>();
        http_->setIdleTimeout(idleTimeout);
        http_->setMaxConnections(MaxHttpConnections);
        http_->setGuard([this](const HttpRequest& request) { return guard(request); });
        http_->addHandler([this](const HttpRequest& request) { return handle(request); });
        // The server is also the connection's context object, so the raw pointer in the lambda is
        // never used after the server is destroyed.
        QObject::connect(&engine_, &StateEngine::saved, http_.get(),
                         [server = http_.get()](quint64 upTo) { server->release(upTo); });
        QObject::connect(&engine_, &StateEngine::saveFailed, http_.get(),
                         [server = http_.get()](quint64 upTo, const QString&) {
                             server->fail(upTo, invalid());
                         });
        QString error;
        if (!http_->listen({*settings.listen}, error))
            return QStringLiteral("[pdu] listen: %1").arg(error);
    }
    if (settings.tcpListen) {
        // The lambda reads settings_ at each check, so an allow list changed by configure() counts
        // without a restart.
        lines_ = std::make_unique<PduLineServer>(
            [this](const QHostAddress& peer) { return settings_.allows(peer); },
            [this](const PduRequest& request, const QHostAddress& peer) {
                return carryOut(request, peer);
            });
        // Both outcomes go through release() here; the flag tells a completed save from a failed
        // one.
        QObject::connect(&engine_, &StateEngine::saved, lines_.get(),
                         [lines = lines_.get()](quint64 upTo) { lines->release(upTo, true); });
        QObject::connect(
            &engine_, &StateEngine::saveFailed, lines_.get(),
            [lines = lines_.get()](quint64 upTo, const QString&) { lines->release(upTo, false); });
        QString error;
        if (!lines_->listen(*settings.tcpListen, error))
            return QStringLiteral("[pdu] tcp-listen: %1").arg(error);
    }
    return {};
}

// Listening addresses are not touched: an open port stays as start() made it.
void PduFront::configure(const PduSettings& settings)
{
    settings_.allow = settings.allow;
    settings_.aliases = settings.aliases;
}

// Delayed requests are not cancelled: their timers belong to this object and still fire while it
// lives.
void PduFront::stop()
{
    if (http_)
        http_->stop();
    if (lines_)
        lines_->stop();
}

QStringList PduFront::urls() const
{
    QStringList urls;
    if (http_)
        urls << http_->urls();
    if (lines_)
        urls << lines_->url();
    return urls;
}

int PduFront::lineConnections() const
{
    return lines_ ? lines_->openConnections() : 0;
}

// An empty Result is a refusal. Everything is checked before the engine is asked to change
// anything.
PduFront::Result PduFront::carryOut(const PduRequest& request, const QHostAddress& client)
{
    QString board = request.hostname;
    int relay = request.port;
    // An alias replaces both the hostname and the port of the request.
    if (!request.alias.isEmpty()) {
        const auto target = settings_.aliases.constFind(request.alias);
        if (target == settings_.aliases.cend())
            return {};
        board = target->board;
        relay = target->relay;
    }
    const std::optional<BoardView> view = engine_.board(board);
    // Relays count from 1 and the list from 0: with 8 relays, 1 to 8 pass and the status below
    // reads index 0 to 7.
    if (!view || relay < 1 || relay > view->relays.size())
        return {};
    const Origin origin(Source::Pdu, QString(), clientOf(client));
    Outcome outcome;
    switch (request.command) {
    // Answered from the view just fetched; sequence 0, as there is no change to be saved.
    case PduCommand::Status: {
        const RelayView& state = view->relays[relay - 1];
        return {true, 0, !state.known ? "unknown" : state.on ? "on" : "off"};
    }
    case PduCommand::Reboot: {
        // A delay of 5 becomes 5000 ms, and 0 becomes 1 ms.
        const int delay = request.delay.value_or(PduRequest::DefaultRebootDelay);
        // A delay of 0 is off and straight on again; the engine reads 0 as the board's default.
        const auto length = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1),
                                                                std::chrono::seconds(delay));
        outcome = engine_.cycle(board, relay, length, origin);
        break;
    }
    case PduCommand::On:
    case PduCommand::Off: {
        const bool on = request.command == PduCommand::On;
        // No delay and a delay of 0 are the same: switch now and let the reply follow the save.
        if (request.delay.value_or(0) == 0) {
            outcome = engine_.setRelay(board, relay, on, origin);
            break;
        }
        // pdudaemon accepts a delayed request and carries it out later; so do we, the wait
        // being the service's own.
        if (waiting_ >= MaxWaiting)
            return {};
        // One count for all boards and clients, lowered when a timer fires. Waiting requests do
        // not replace each other: a delayed off still runs after a later immediate on.
        ++waiting_;
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        // Captured by value, since the request and the peer are gone by the time this runs.
        QObject::connect(timer, &QTimer::timeout, this, [this, timer, board, relay, on, client] {
            --waiting_;
            timer->deleteLater();
            // The client has long had its answer, so a failure now can only be logged.
            const Outcome later = engine_.setRelay(
                board, relay, on, Origin(Source::Pdu, QStringLiteral("delay"), clientOf(client)));
            if (!later.ok())
                qWarning().noquote()
                    << QStringLiteral("pdu: delayed %1 of %2 relay %3: %4")
                           .arg(on ? QStringLiteral("on") : QStringLiteral("off"), board)
                           .arg(relay)
                           .arg(later.message);
        });
        // The delay is set here, as a missing one counted as 0 above. Sequence 0 in the result:
        // the reply confirms the wait, not a saved change.
        timer->start(std::chrono::seconds(*request.delay));
        return {true, 0, {}};
    }
    }
    // Reached by reboots and immediate switching only; status and delayed requests have returned
    // already.
    if (!outcome.ok())
        return {};
    return {true, outcome.sequence, {}};
}

// No value lets the request go on to handle(); a reply ends it here, before anything is parsed or
// switched.
std::optional<HttpReply> PduFront::guard(const HttpRequest& request) const
{
    // A proxy's requests all come from its address, whoever sent them.
    if (!settings_.allows(request.peer) || Auth::forwarded(request))
        return plain("Forbidden\n", 403);
    // Against DNS rebinding: a page whose name resolves to us reaches us with its own Host.
    if (!auth_.hostAllowed(request.header("host")))
        return plain("Misdirected request: add this name to hosts in [http]\n", 421);
    // A GET here changes a relay, and any page can make a browser send one.
    const QByteArray site = request.header("sec-fetch-site").trimmed().toLower();
    // Clients that are not browsers usually send no such header; the empty value passes this test
    // and the Origin comparison decides.
    if (site == "cross-site" || site == "same-site" ||
        !Auth::sameOrigin(request.header("origin"), request.header("host")))
        return plain("Forbidden: cross-site request\n", 403);
    // HTTP requires a 405 to name the allowed methods.
    if (request.method != "GET") {
        HttpReply reply = plain("Method not allowed\n", 405);
        reply.headers.append({QByteArrayLiteral("Allow"), QByteArrayLiteral("GET")});
        return reply;
    }
    return std::nullopt;
}

std::optional<HttpReply> PduFront::handle(const HttpRequest& request)
{
    const std::optional<PduRequest> parsed = parsePduHttp(request.path, request.query);
    if (!parsed)
        return invalid();
    const Result result = carryOut(*parsed, request.peer);
    if (!result.accepted)
        return invalid();
    // The status word alone makes the body, such as "on" and a newline, and does not wait for a
    // save.
    if (parsed->command == PduCommand::Status)
        return plain(result.status + '\n');
    HttpReply reply = plain(Accepted);
    // Ties the OK to the change's sequence, so that the engine's saved signal releases it and
    // saveFailed turns it into the invalid reply.
    reply.afterSave = result.sequence;
    return reply;
}

} // namespace quenvor::service
