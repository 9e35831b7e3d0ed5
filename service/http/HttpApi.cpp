#include "HttpApi.h"

#include "Json.h"
#include "StateEngine.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>

#include <climits>
#include <cmath>

namespace quenvor::service {

namespace {

using namespace std::chrono_literals;

int statusOf(const Outcome& outcome)
{
    switch (outcome.code) {
    case Outcome::Ok:
        return 200;
    case Outcome::BadRequest:
        return 400;
    case Outcome::UnknownBoard:
        return 404;
    case Outcome::LinkDown:
        return 503;
    case Outcome::Refused:
        return 409;
    case Outcome::StoreFailed:
        return 500;
    }
    return 500;
}

HttpReply failure(const Outcome& outcome)
{
    return HttpReply::error(statusOf(outcome), outcome.message);
}

/// A change's answer goes out once the change is on the disk.
HttpReply afterSave(HttpReply reply, const Outcome& outcome)
{
    reply.afterSave = outcome.sequence;
    return reply;
}

HttpReply unauthorized(const HttpRequest& request)
{
    HttpReply reply = HttpReply::error(401, request.hasHeader("authorization")
                                                ? QStringLiteral("wrong token")
                                                : QStringLiteral("a token is required"));
    // Bearer, never Basic: a Basic challenge makes a browser ask for the token and keep it.
    reply.headers.append({QByteArrayLiteral("WWW-Authenticate"), QByteArray("Bearer")});
    return reply;
}

// The API's paths but its description need a token (as handle() reads them).
bool needsToken(const QByteArray& path)
{
    if (path != "/api/v1" && !path.startsWith("/api/v1/"))
        return false;
    return path != "/api/v1/openapi.json" && path != "/api/v1/openapi.json/";
}

HttpReply notAllowed(QByteArrayList allowed)
{
    // HEAD is served wherever GET is.
    if (const qsizetype get = allowed.indexOf("GET"); get >= 0 && !allowed.contains("HEAD"))
        allowed.insert(get + 1, "HEAD");
    const QByteArray allow = allowed.join(", ");
    HttpReply reply = HttpReply::error(
        405, QStringLiteral("method not allowed; use %1").arg(QString::fromLatin1(allow)));
    reply.headers.append({QByteArrayLiteral("Allow"), allow});
    return reply;
}

/// The media type without its parameters, in lower case.
QByteArray mediaType(const HttpRequest& request)
{
    QByteArray type = request.header("content-type");
    const qsizetype semicolon = type.indexOf(';');
    if (semicolon >= 0)
        type.truncate(semicolon);
    return type.trimmed().toLower();
}

/// A relay number as it appears in a path: 1 to `relays`, digits only.
std::optional<int> relayFromPath(const QByteArray& segment, int relays)
{
    if (segment.isEmpty() || segment.size() > 2)
        return std::nullopt;
    for (char c : segment) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    const int relay = segment.toInt();
    if (relay < 1 || relay > relays)
        return std::nullopt;
    return relay;
}

/// The kind of client a request says it comes from.
Source sourceOf(const HttpRequest& request)
{
    // Clients say who they are; it only labels the change.
    const QByteArray claimed = request.header("x-quenvor-source").trimmed().toLower();
    if (claimed == "cli")
        return Source::Cli;
    if (claimed == "web")
        return Source::Web;
    return Source::Http;
}

/// Reads a JSON object body; a reply when it is not one, naming what to send (`example`).
std::optional<HttpReply> jsonBody(const HttpRequest& request, QJsonObject& object,
                                  QLatin1String example)
{
    if (mediaType(request) != "application/json")
        return HttpReply::error(415,
                                QStringLiteral("send the body as application/json (Content-Type: "
                                               "application/json), such as %1")
                                    .arg(example));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError)
        return HttpReply::error(400, QStringLiteral("malformed JSON: %1 at byte %2")
                                         .arg(error.errorString())
                                         .arg(error.offset));
    if (!document.isObject())
        return HttpReply::error(400, QStringLiteral("the body must be a JSON object"));
    object = document.object();
    return std::nullopt;
}

/// Keys other than these are mistakes worth telling about.
std::optional<HttpReply> onlyKeys(const QJsonObject& object, const QStringList& keys)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!keys.contains(it.key()))
            return HttpReply::error(400, QStringLiteral("unknown field \"%1\"").arg(it.key()));
    }
    return std::nullopt;
}

/// The peer's address as the history shows it: an IPv4 client on a dual-stack socket as IPv4.
QString clientOf(const HttpRequest& request)
{
    bool mapped = false;
    const quint32 ipv4 = request.peer.toIPv4Address(&mapped);
    return mapped ? QHostAddress(ipv4).toString() : request.peer.toString();
}

// {"on":true} or {"on":false}, and nothing else.
std::optional<HttpReply> onBody(const HttpRequest& request, bool& on)
{
    QJsonObject body;
    if (auto reply = jsonBody(request, body, QLatin1String(R"({"on":true})")))
        return reply;
    if (auto reply = onlyKeys(body, {QStringLiteral("on")}))
        return reply;
    if (!body.value(QStringLiteral("on")).isBool())
        return HttpReply::error(400, QStringLiteral("the body must be {\"on\":true} or "
                                                    "{\"on\":false}"));
    on = body.value(QStringLiteral("on")).toBool();
    return std::nullopt;
}

/// A JSON number that is whole and within [least, most]; checked before any conversion, since a
/// number such as 1e83 fits no integer type.
std::optional<qint64> wholeNumber(const QJsonValue& value, qint64 least, qint64 most)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!(number >= double(least) && number <= double(most)) || number != std::trunc(number))
        return std::nullopt;
    return qint64(number);
}

// {"on":true}, {"on":false} or {"on":true,"lease_ms":30000}.
std::optional<HttpReply> relayBody(const HttpRequest& request, bool& on,
                                   std::optional<std::chrono::milliseconds>& lease)
{
    QJsonObject body;
    if (auto reply = jsonBody(request, body, QLatin1String(R"({"on":true})")))
        return reply;
    if (auto reply = onlyKeys(body, {QStringLiteral("on"), QStringLiteral("lease_ms")}))
        return reply;
    if (!body.value(QStringLiteral("on")).isBool())
        return HttpReply::error(400, QStringLiteral("the body must be {\"on\":true} or "
                                                    "{\"on\":false}, with \"lease_ms\" for an "
                                                    "on that lapses"));
    on = body.value(QStringLiteral("on")).toBool();
    const QJsonValue ms = body.value(QStringLiteral("lease_ms"));
    if (ms.isUndefined())
        return std::nullopt;
    if (!on)
        return HttpReply::error(400, QStringLiteral("a lease keeps a relay on; send \"lease_ms\" "
                                                    "only with \"on\":true"));
    const std::optional<qint64> number = wholeNumber(ms, 1, StateEngine::MaxLease.count());
    if (!number)
        return HttpReply::error(400, QStringLiteral("\"lease_ms\" is a whole number of "
                                                    "milliseconds, 1 to %1")
                                         .arg(StateEngine::MaxLease.count()));
    lease = std::chrono::milliseconds(*number);
    return std::nullopt;
}

/// No body, or {"ms":N}: a length for a pulse or a cycle; 0 when none is given (the board's
/// default). With nothing to read, the body's type does not matter (httpie and curl -X POST send
/// none).
std::optional<HttpReply> lengthBody(const HttpRequest& request, QLatin1String example,
                                    std::chrono::milliseconds most,
                                    std::chrono::milliseconds& length)
{
    QJsonObject body;
    if (!request.body.trimmed().isEmpty()) {
        if (auto reply = jsonBody(request, body, example))
            return reply;
    }
    if (auto reply = onlyKeys(body, {QStringLiteral("ms")}))
        return reply;
    const QJsonValue ms = body.value(QStringLiteral("ms"));
    length = std::chrono::milliseconds(0);
    if (ms.isUndefined())
        return std::nullopt;
    const std::optional<qint64> number = wholeNumber(ms, 1, most.count());
    if (!number)
        return HttpReply::error(400, QStringLiteral("\"ms\" is a whole number of milliseconds, "
                                                    "1 to %1")
                                         .arg(most.count()));
    length = std::chrono::milliseconds(*number);
    return std::nullopt;
}

/// A query value that is a whole number from `least` to `most`, digits only.
std::optional<int> queryNumber(const QString& text, int least, int most)
{
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    const int number = text.toInt();
    if (number < least || number > most)
        return std::nullopt;
    return number;
}

/// ?relay=N&limit=M, both optional; anything else is a mistake worth telling about.
std::optional<HttpReply> historyQuery(const QByteArray& query, int relays,
                                      std::optional<int>& relay, int& limit)
{
    const QUrlQuery items(QString::fromLatin1(query));
    QStringList seen;
    for (const auto& [key, value] : items.queryItems(QUrl::FullyDecoded)) {
        if (seen.contains(key))
            return HttpReply::error(400, QStringLiteral("\"%1\" is given twice").arg(key.left(32)));
        seen << key;
        if (key == u"relay") {
            relay = queryNumber(value, 1, relays);
            if (!relay)
                return HttpReply::error(400, QStringLiteral("relay must be 1 to %1").arg(relays));
        } else if (key == u"limit") {
            const std::optional<int> number = queryNumber(value, 1, HttpApi::MaxHistoryLimit);
            if (!number)
                return HttpReply::error(
                    400, QStringLiteral("limit must be 1 to %1").arg(HttpApi::MaxHistoryLimit));
            limit = *number;
        } else {
            return HttpReply::error(400, QStringLiteral("unknown query parameter \"%1\"; use "
                                                        "relay and limit")
                                             .arg(key.left(32)));
        }
    }
    return std::nullopt;
}

std::optional<QList<int>> relayList(const QJsonValue& value)
{
    if (value.isUndefined())
        return QList<int>{};
    if (!value.isArray())
        return std::nullopt;
    QList<int> relays;
    const QJsonArray array = value.toArray();
    if (array.size() > 64)
        return std::nullopt;
    for (const QJsonValue& item : array) {
        // Out of the board's relays but whole, it is kept for the engine's own message.
        const std::optional<qint64> number = wholeNumber(item, INT_MIN, INT_MAX);
        if (!number)
            return std::nullopt;
        relays << int(*number);
    }
    return relays;
}

QJsonObject loadOpenApi()
{
    QFile file(QStringLiteral(":/quenvord/openapi.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

/// What a route's function is given: the request, and what its path named, already checked.
struct Call {
    StateEngine& engine;
    const HttpRequest& request;
    QString board; ///< a board that exists, for routes under /boards/{board}
    int relay = 0; ///< 1 to the board's count, for routes under .../relays/{relay}
    Origin origin;
};

QJsonArray relaysJson(const BoardView& board)
{
    QJsonArray relays;
    for (const RelayView& relay : board.relays)
        relays.append(relayJson(relay));
    return relays;
}

HttpReply relayReply(const Call& call)
{
    return HttpReply::json(relayJson(call.engine.board(call.board)->relays[call.relay - 1]));
}

HttpReply relayChanged(const Call& call, const Outcome& outcome)
{
    return outcome.ok() ? afterSave(relayReply(call), outcome) : failure(outcome);
}

HttpReply getEvents(const Call&)
{
    // A WebSocket handshake never reaches here: the server upgrades it first.
    HttpReply reply = HttpReply::error(426, QStringLiteral("open this path as a WebSocket"));
    reply.headers.append({QByteArrayLiteral("Upgrade"), QByteArray("websocket")});
    return reply;
}

HttpReply getBoards(const Call& call)
{
    return HttpReply::json(
        QJsonObject{{QStringLiteral("boards"), boardsJson(call.engine.boards())}});
}

HttpReply getBoard(const Call& call)
{
    return HttpReply::json(boardJson(*call.engine.board(call.board)));
}

HttpReply getHistory(const Call& call)
{
    std::optional<int> relay;
    int limit = HttpApi::DefaultHistoryLimit;
    const int relays = call.engine.config().board(call.board)->relayCount();
    if (auto reply = historyQuery(call.request.query, relays, relay, limit))
        return *reply;
    QJsonArray entries;
    for (const HistoryEntry& entry : call.engine.history(call.board, relay, limit))
        entries.append(historyJson(entry));
    return HttpReply::json(QJsonObject{{QStringLiteral("history"), entries}});
}

HttpReply postAll(const Call& call)
{
    bool on = false;
    if (auto reply = onBody(call.request, on))
        return *reply;
    const Outcome outcome = call.engine.setAll(call.board, on, call.origin);
    if (!outcome.ok())
        return failure(outcome);
    return afterSave(HttpReply::json(boardJson(*call.engine.board(call.board))), outcome);
}

HttpReply getRelays(const Call& call)
{
    return HttpReply::json(
        QJsonObject{{QStringLiteral("relays"), relaysJson(*call.engine.board(call.board))}});
}

HttpReply putRelays(const Call& call)
{
    QJsonObject body;
    if (auto reply = jsonBody(call.request, body, QLatin1String(R"({"on":[1,3],"off":[2]})")))
        return *reply;
    if (auto reply = onlyKeys(body, {QStringLiteral("on"), QStringLiteral("off")}))
        return *reply;
    const auto on = relayList(body.value(QStringLiteral("on")));
    const auto off = relayList(body.value(QStringLiteral("off")));
    if (!on || !off)
        return HttpReply::error(400, QStringLiteral("\"on\" and \"off\" are lists of relay "
                                                    "numbers, such as {\"on\":[1,3],"
                                                    "\"off\":[2]}"));
    const Outcome outcome = call.engine.setPattern(call.board, *on, *off, call.origin);
    if (!outcome.ok())
        return failure(outcome);
    return afterSave(getRelays(call), outcome);
}

HttpReply getRelay(const Call& call)
{
    return relayReply(call);
}

HttpReply putRelay(const Call& call)
{
    bool on = false;
    std::optional<std::chrono::milliseconds> lease;
    if (auto reply = relayBody(call.request, on, lease))
        return *reply;
    return relayChanged(call, call.engine.setRelay(call.board, call.relay, on, call.origin, lease));
}

QByteArray valueText(const Call& call)
{
    return call.engine.board(call.board)->relays[call.relay - 1].on ? "1" : "0";
}

HttpReply getValue(const Call& call)
{
    if (!call.engine.board(call.board)->relays[call.relay - 1].known)
        return HttpReply::error(409, QStringLiteral("relay %1 is in an unknown state until it is "
                                                    "switched")
                                         .arg(call.relay));
    return HttpReply::text(valueText(call));
}

HttpReply putValue(const Call& call)
{
    // Power clients send this byte with whatever content type their tool picks (curl -d and
    // wget say form data), by PUT or, for clients that cannot PUT (busybox wget), by POST. A
    // cross-site page cannot: a PUT needs a preflight we never grant, and a browser's POST
    // carries an Origin that guard() refuses.
    QByteArrayView value = call.request.body;
    if (value.endsWith("\n"))
        value.chop(value.endsWith("\r\n") ? 2 : 1);
    if (value != "0" && value != "1")
        return HttpReply::error(400, QStringLiteral("the body must be 0 or 1, with an optional "
                                                    "newline"));
    const Outcome outcome = call.engine.setRelay(call.board, call.relay, value == "1", call.origin);
    return outcome.ok() ? afterSave(HttpReply::text(valueText(call)), outcome) : failure(outcome);
}

HttpReply postPulse(const Call& call)
{
    std::chrono::milliseconds length{0};
    if (auto reply = lengthBody(call.request, QLatin1String(R"({"ms":500}, or no body)"),
                                StateEngine::MaxPulse, length))
        return *reply;
    return relayChanged(call, call.engine.pulse(call.board, call.relay, length, call.origin));
}

HttpReply postCycle(const Call& call)
{
    std::chrono::milliseconds length{0};
    if (auto reply = lengthBody(call.request, QLatin1String(R"({"ms":2000}, or no body)"),
                                StateEngine::MaxCycle, length))
        return *reply;
    return relayChanged(call, call.engine.cycle(call.board, call.relay, length, call.origin));
}

HttpReply postToggle(const Call& call)
{
    // Nothing to read: no body, or an empty JSON object.
    if (!call.request.body.trimmed().isEmpty()) {
        QJsonObject body;
        if (auto reply = jsonBody(call.request, body, QLatin1String("{}, or no body")))
            return *reply;
        if (auto reply = onlyKeys(body, {}))
            return *reply;
    }
    return relayChanged(call, call.engine.toggleRelay(call.board, call.relay, call.origin));
}

/// One method on one path under /api/v1. In a pattern, "{board}" and "{relay}" each stand for
/// one segment; the paths' methods make each path's Allow header.
struct Route {
    const char* pattern;
    const char* method;
    HttpReply (*answer)(const Call&);
};

const Route Routes[] = {
    {"events", "GET", getEvents},
    {"boards", "GET", getBoards},
    {"boards/{board}", "GET", getBoard},
    {"boards/{board}/history", "GET", getHistory},
    {"boards/{board}/all", "POST", postAll},
    {"boards/{board}/relays", "GET", getRelays},
    {"boards/{board}/relays", "PUT", putRelays},
    {"boards/{board}/relays/{relay}", "GET", getRelay},
    {"boards/{board}/relays/{relay}", "PUT", putRelay},
    {"boards/{board}/relays/{relay}/value", "GET", getValue},
    {"boards/{board}/relays/{relay}/value", "PUT", putValue},
    {"boards/{board}/relays/{relay}/value", "POST", putValue},
    {"boards/{board}/relays/{relay}/pulse", "POST", postPulse},
    {"boards/{board}/relays/{relay}/cycle", "POST", postCycle},
    {"boards/{board}/relays/{relay}/toggle", "POST", postToggle},
};

bool matches(const Route& route, const QList<QByteArray>& parts)
{
    const QList<QByteArray> pattern = QByteArray(route.pattern).split('/');
    if (pattern.size() != parts.size())
        return false;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (!pattern.at(i).startsWith('{') && pattern.at(i) != parts.at(i))
            return false;
    }
    return true;
}

/// How many segments a route's pattern has.
qsizetype depth(const Route& route)
{
    return QByteArray(route.pattern).count('/') + 1;
}

} // namespace

HttpApi::HttpApi(StateEngine& engine, const Auth& auth) : engine_(engine), auth_(auth) {}

void HttpApi::install(HttpServer& server)
{
    server.setGuard([this](const HttpRequest& request) { return guard(request); });
    server.addHandler([this](const HttpRequest& request) { return handle(request); });
    QObject::connect(&engine_, &StateEngine::saved, &server,
                     [&server](quint64 upTo) { server.release(upTo); });
    QObject::connect(&engine_, &StateEngine::saveFailed, &server,
                     [&server](quint64 upTo, const QString& message) {
                         server.fail(upTo, failure({Outcome::StoreFailed, message}));
                     });
}

QJsonObject HttpApi::openApi()
{
    static const QJsonObject document = loadOpenApi();
    return document;
}

QList<std::pair<QByteArray, QByteArray>> HttpApi::routes()
{
    QList<std::pair<QByteArray, QByteArray>> list;
    for (const Route& route : Routes)
        list.append({route.method, "/" + QByteArray(route.pattern)});
    return list;
}

std::optional<HttpReply> HttpApi::guard(const HttpRequest& request) const
{
    if (request.path.size() > MaxPathBytes || request.query.size() > MaxPathBytes)
        return HttpReply::error(414, QStringLiteral("the path is too long"));
    // Against DNS rebinding: a page from another name that resolves to us is not served. A
    // browser always names the host; HTTP/1.0 clients may not, and there is nothing to rebind.
    const QByteArray host = request.header("host");
    const bool unnamed = !request.hasHeader("host") && request.version == "HTTP/1.0";
    if (!unnamed && !auth_.hostAllowed(host))
        return HttpReply::error(421, QStringLiteral("this service does not answer to that Host; "
                                                    "add the name to hosts in [http]"));
    // Browsers send Origin on cross-site requests; a change from another site is never ours.
    const bool reading = request.method == "GET" || request.method == "HEAD";
    if (!reading && !Auth::sameOrigin(request.header("origin"), host))
        return HttpReply::error(403, QStringLiteral("cross-site requests are refused"));
    // The rest of what is refused before a body is read, so that "Expect: 100-continue" never
    // asks for a body that is refused.
    if (!needsToken(request.path))
        return std::nullopt;
    const Auth::Access access =
        auth_.fromRequest(request.header("authorization"), request.peer, Auth::forwarded(request));
    if (access == Auth::Access::Denied)
        return unauthorized(request);
    if (request.path.startsWith("/api/v1/boards/")) {
        if (!reading && access != Auth::Access::Control)
            return HttpReply::error(403, QStringLiteral("this token may only read"));
        if (request.header("content-length").trimmed().toLongLong() > MaxBodyBytes)
            return HttpReply::error(
                413, QStringLiteral("the body is larger than %1 bytes").arg(MaxBodyBytes));
    }
    return std::nullopt;
}

std::optional<HttpReply> HttpApi::handle(const HttpRequest& request) const
{
    const QByteArray& path = request.path;
    if (path != "/api" && !path.startsWith("/api/"))
        return std::nullopt;
    QList<QByteArray> parts = path.split('/');
    parts.removeFirst(); // before the leading slash
    if (parts.size() < 2 || parts.at(1) != "v1")
        return HttpReply::error(404, QStringLiteral("no such path; the API is under /api/v1"));
    parts = parts.mid(2);
    if (!parts.isEmpty() && parts.constLast().isEmpty())
        parts.removeLast(); // a trailing slash
    const QByteArray& method = request.method;
    const bool reading = method == "GET" || method == "HEAD";

    // The one path that needs no token.
    if (parts == QList<QByteArray>{"openapi.json"}) {
        if (!reading)
            return notAllowed({"GET"});
        return HttpReply::json(openApi());
    }

    const QByteArray authorization = request.header("authorization");
    const Auth::Access access =
        auth_.fromRequest(authorization, request.peer, Auth::forwarded(request));
    if (access == Auth::Access::Denied)
        return unauthorized(request);

    QList<const Route*> routes;
    for (const Route& route : Routes) {
        if (matches(route, parts))
            routes << &route;
    }
    if (routes.isEmpty())
        return HttpReply::error(404, QStringLiteral("no such path"));
    const Route& shape = *routes.constFirst();
    Call call{engine_, request, {}, 0, {}};
    if (depth(shape) >= 2) { // under /boards/{board}
        call.board = QString::fromUtf8(parts.at(1));
        if (!engine_.board(call.board))
            return HttpReply::error(
                404, QStringLiteral("no board named \"%1\"").arg(call.board.left(64)));
        if (!reading && access != Auth::Access::Control)
            return HttpReply::error(403, QStringLiteral("this token may only read"));
        if (request.body.size() > MaxBodyBytes)
            return HttpReply::error(
                413, QStringLiteral("the body is larger than %1 bytes").arg(MaxBodyBytes));
        call.origin = Origin(sourceOf(request), auth_.tokenName(authorization), clientOf(request));
    }
    if (depth(shape) >= 4) { // under .../relays/{relay}
        const int relays = engine_.config().board(call.board)->relayCount();
        const std::optional<int> relay = relayFromPath(parts.at(3), relays);
        if (!relay)
            return HttpReply::error(400, QStringLiteral("relay must be 1 to %1").arg(relays));
        call.relay = *relay;
    }

    const QByteArray wanted = method == "HEAD" ? QByteArray("GET") : method;
    QByteArrayList allowed;
    for (const Route* route : routes) {
        if (wanted == route->method)
            return route->answer(call);
        allowed << route->method;
    }
    return notAllowed(allowed);
}

} // namespace quenvor::service
