/*
 * Runs a table of HTTP requests against a real service on a loopback socket and checks that the
 * served OpenAPI document lists each answer's status and body type. initTestCase fetches that
 * document once and keeps it for the later slots. The data-driven slot then builds a new service
 * per row, sends one request, looks the answer up by path template, method and status, and
 * collects the operationIds that succeeded. The last two slots compare that collection with the
 * document's operations, and the document's operations with the API's route table. The replay has
 * to run before the slot that reads its collection, so the declaration order of the slots matters.
 */
#include "Auth.h"
#include "EngineFixture.h"
#include "HttpApi.h"
#include "HttpServer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace quenvor::service;
using namespace quenvor::testing;

namespace {

const QByteArray ReadSecret = "read-0123456789abcdef";
const QByteArray ControlSecret = "control-0123456789abcdef";

/// How the service stands when the request comes.
enum class Setup { Normal, UnknownState, Unsavable, Unplugged };

// What send() brings back. The status stays 0 when no HTTP answer came, for example after a
// timeout, because an absent attribute converts to 0; the row's status comparison then fails.
struct Answer {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    QByteArray allow;
};

/// One service on a real socket: an engine on a recording line with board "bench" (relays 3
/// and 4 interlocked), two tokens, the API and the event stream's upgrade check.
struct Service {
    explicit Service(Setup setup)
    {
        // A regular file where the state directory should be makes every save fail, root too.
        const QString stateDir = dir.filePath(QStringLiteral("state"));
        if (setup == Setup::Unsavable) {
            QFile blocker(stateDir);
            blocker.open(QIODevice::WriteOnly);
        } else {
            QDir().mkpath(stateDir);
        }
        fixture = std::make_unique<EngineFixture>(stateDir + QStringLiteral("/state.json"));
        EngineSettings& config = fixture->config;
        // With Off the relays have a known state once the board is connected, so reading a value
        // answers 200. The row "value, state unknown" runs with Leave instead and expects 409.
        config.boards[0].onConnect =
            setup == Setup::Normal || setup == Setup::Unplugged ? OnConnect::Off : OnConnect::Leave;
        // Two rows depend on this group: a pattern that turns on 3 and 4, and a request that turns
        // the whole board on, both answered 409. The other switching rows use relay 5, or 1 and 2,
        // so the group does not interfere with them.
        config.boards[0].interlocks << Interlock{QStringLiteral("blind"), {3, 4}};
        HttpSettings http;
        http.tokens = {Token{QStringLiteral("reader"), Scope::Read, ReadSecret},
                       Token{QStringLiteral("panel"), Scope::Control, ControlSecret}};
        fixture->engine.start(config);
        // This has to follow start(), since line.current is dereferenced here. The board stays in
        // the configuration, so its rows expect 503 for a board that is gone and not 404 for an
        // unknown one.
        if (setup == Setup::Unplugged)
            fixture->line.current->unplug();
        auth.configure(http);
        api = std::make_unique<HttpApi>(fixture->engine, auth);
        api->install(server);
        // Port 0 lets the system pick a free port, so the address has to be read back from urls().
        // If listening fails, url stays empty and the callers' isValid() check stops the test
        // before it sends anything.
        QString error;
        if (server.listen({ListenAddress{QHostAddress::LocalHost, 0}}, error))
            url = QUrl(server.urls().value(0));
    }

    // Sends one request and blocks until it is answered or 20 seconds have passed. The path may
    // carry a query, which is split off at the first '?', because setPath() would encode the mark
    // as part of the path: "/history?limit=0" becomes path "/history" and query "limit=0".
    Answer send(const QByteArray& method, const QByteArray& path, const QByteArray& contentType,
                const QByteArray& body, const QList<QPair<QByteArray, QByteArray>>& headers)
    {
        QNetworkAccessManager manager;
        QUrl target = url;
        const qsizetype question = path.indexOf('?');
        target.setPath(QString::fromLatin1(question < 0 ? path : path.left(question)),
                       QUrl::StrictMode);
        if (question >= 0)
            target.setQuery(QString::fromLatin1(path.mid(question + 1)));
        QNetworkRequest request(target);
        if (!contentType.isEmpty())
            request.setRawHeader("Content-Type", contentType);
        // Raw headers go in last, so a row's Host replaces the one the client derives from the
        // URL, while the connection still goes to the service's own address.
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        // The reply is a child of the manager and is also owned by this pointer. Declared after
        // the manager, it is deleted first; the other way round it would be deleted twice.
        std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // wait() runs the event loop, without which the request makes no progress. A reply that
        // has already finished would not signal again, and waiting for it would use up the full 20
        // seconds.
        if (!reply->isFinished())
            finished.wait(20000);
        // The reply's error code is not looked at: Qt reports 4xx and 5xx answers as errors too,
        // yet their status, headers and body can still be read, and those are what the rows check.
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->rawHeader("Content-Type"), reply->readAll(), reply->rawHeader("Allow")};
    }

    // Members are destroyed from the bottom up, so the API goes before the server, the tokens and
    // the engine it was set up with, and the temporary directory is removed last.
    QTemporaryDir dir;
    std::unique_ptr<EngineFixture> fixture;
    Auth auth;
    HttpServer server;
    std::unique_ptr<HttpApi> api;
    QUrl url;
};

/// The media type without parameters.
QString mediaType(const QByteArray& contentType)
{
    // "Application/JSON; charset=utf-8" becomes "application/json", the form in which the document
    // keys its content. An empty header gives an empty string, since split() returns one element
    // even then.
    return QString::fromLatin1(contentType.split(';').constFirst().trimmed().toLower());
}

/// The document's path template for a request path under /api/v1, such as
/// "/boards/{board}/relays/{relay}"; empty when none matches.
QString pathTemplate(const QJsonObject& document, const QByteArray& path)
{
    // The 7 characters dropped are "/api/v1", which the document's path keys do not carry:
    // "/api/v1/boards/nope/history?limit=0" is looked up as "/boards/nope/history".
    const QString wanted = QString::fromLatin1(path.split('?').constFirst()).mid(7);
    const QJsonObject paths = document.value(QStringLiteral("paths")).toObject();
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        // escape() puts a backslash before each brace too, so the pattern below looks for the
        // escaped form of "{board}" and puts "one or more characters other than a slash" in its
        // place. With the anchors, "/boards/{board}/relays/{relay}" matches
        // "/boards/bench/relays/5" but not "/boards/bench/relays/5/value". Parameter names must be
        // lower-case letters, or the braces stay literal and nothing matches.
        QString pattern = QRegularExpression::escape(it.key());
        pattern.replace(QRegularExpression(QStringLiteral(R"(\\\{[a-z]+\\\})")),
                        QStringLiteral("[^/]+"));
        if (QRegularExpression(QStringLiteral("^%1$").arg(pattern)).match(wanted).hasMatch())
            return it.key();
    }
    return {};
}

/// A response object with any $ref to components/responses followed.
QJsonObject resolved(const QJsonObject& document, const QJsonObject& response)
{
    // An inline response is returned as it is. For a reference only the part after the last slash
    // counts, and it is followed once. A name that components/responses lacks gives an empty
    // object, which the caller reports as a status the document does not list.
    const QString ref = response.value(QStringLiteral("$ref")).toString();
    if (ref.isEmpty())
        return response;
    const QString name = ref.section(QLatin1Char('/'), -1);
    return document.value(QStringLiteral("components"))
        .toObject()
        .value(QStringLiteral("responses"))
        .toObject()
        .value(name)
        .toObject();
}

} // namespace

// Lets Setup be a data column. The macro has to stand at global scope, so it cannot move into the
// unnamed namespace with the enum.
Q_DECLARE_METATYPE(Setup)

class OpenApiTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this slot first because of its name and runs the others in the order declared
    // here. everyOperationWasReplayed() has to stay below the slot that fills answeredOperations_.
    void initTestCase();
    void everyAnswerIsDescribed_data();
    void everyAnswerIsDescribed();
    void everyOperationWasReplayed();
    void everyRouteIsDescribed();

private:
    // Set once by initTestCase() and only read afterwards. It comes from a different Service than
    // the ones the rows talk to, so the document must not depend on the setup.
    QJsonObject document_;
    QSet<QString> answeredOperations_; // operationIds that answered 2xx
};

void OpenApiTest::initTestCase()
{
    // The document as the service serves it.
    Service service(Setup::Normal);
    // A failure in initTestCase() makes Qt Test skip the other slots, so they may rely on a usable
    // document_.
    QVERIFY(service.url.isValid());
    // No token is sent: the document is open to callers without one, which the row "openapi"
    // checks as well.
    const Answer answer = service.send("GET", "/api/v1/openapi.json", {}, {}, {});
    QVERIFY2(answer.status == 200, answer.body.constData());
    // A body that is not JSON gives an empty object here, and the version check on the next line
    // then fails.
    document_ = QJsonDocument::fromJson(answer.body).object();
    QVERIFY(document_.value(QStringLiteral("openapi")).toString().startsWith(QLatin1String("3.")));
}

void OpenApiTest::everyAnswerIsDescribed_data()
{
    // Each row must stream its values in exactly this order and with these types; Qt Test checks
    // the types only when the test runs.
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("token"); // "control", "read" or empty
    QTest::addColumn<QByteArray>("host");  // empty: as the client sends it
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<int>("status");

    // Values for the byte columns have to be QByteArray objects, because a bare literal streamed
    // into a row becomes a QString and would not fit the column. That is why short paths and
    // bodies are wrapped throughout the table.
    const QByteArray none;
    const QByteArray json = "application/json";
    const QByteArray form = "application/x-www-form-urlencoded";
    const QByteArray control = "control";
    const QByteArray read = "read";
    const QByteArray evil = "http://evil.example";
    const QByteArray board = "/api/v1/boards/bench";
    const QByteArray relays = board + "/relays";
    const QByteArray relay = relays + "/5";
    // The 600 characters sit in the query, so the path is still that of the board list and
    // pathTemplate() finds its entry for the 414.
    const QByteArray tooLong = "/api/v1/boards?" + QByteArray(600, 'q');
    // Well-formed JSON of a little over 20000 bytes, so a 413 can only come from its size and not
    // from a syntax error.
    const QByteArray big = "{\"on\":true,\"pad\":\"" + QByteArray(20000, 'x') + "\"}";
    using S = Setup;

    // The return type is spelled out because plain deduction would drop the reference and try to
    // copy the row, which QTestData does not allow.
    auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    // Reading.
    row("boards") << S::Normal << QByteArray("GET") << QByteArray("/api/v1/boards") << none << none
                  << read << none << none << 200;
    row("boards, no token") << S::Normal << QByteArray("GET") << QByteArray("/api/v1/boards")
                            << none << none << none << none << none << 401;
    // The 405 rows other than the event stream's and this one's kin also send the control token,
    // so the refusal is about the method and not about missing rights.
    row("boards, wrong method") << S::Normal << QByteArray("DELETE") << QByteArray("/api/v1/boards")
                                << none << none << control << none << none << 405;
    row("boards, query too long") << S::Normal << QByteArray("GET") << tooLong << none << none
                                  << read << none << none << 414;
    row("boards, foreign Host") << S::Normal << QByteArray("GET") << QByteArray("/api/v1/boards")
                                << none << none << read << QByteArray("evil.example") << none
                                << 421;
    row("board") << S::Normal << QByteArray("GET") << board << none << none << read << none << none
                 << 200;
    row("board, unknown") << S::Normal << QByteArray("GET") << QByteArray("/api/v1/boards/nope")
                          << none << none << read << none << none << 404;
    // The size limit holds for a GET as well, although reading a board needs no body.
    row("board, body too large") << S::Normal << QByteArray("GET") << board << json << big << read
                                 << none << none << 413;
    row("relays") << S::Normal << QByteArray("GET") << relays << none << none << read << none
                  << none << 200;
    row("relay") << S::Normal << QByteArray("GET") << relay << none << none << read << none << none
                 << 200;
    // A relay number outside 1 to 16 is a bad request, while a board name that is not configured,
    // as two rows above, is a 404.
    row("relay 17") << S::Normal << QByteArray("GET") << relays + "/17" << none << none << read
                    << none << none << 400;
    row("value") << S::Normal << QByteArray("GET") << relay + "/value" << none << none << read
                 << none << none << 200;
    row("value, state unknown") << S::UnknownState << QByteArray("GET") << relay + "/value" << none
                                << none << read << none << none << 409;
    row("value, DELETE") << S::Normal << QByteArray("DELETE") << relay + "/value" << none << none
                         << control << none << none << 405;

    // Changing.
    row("pattern") << S::Normal << QByteArray("PUT") << relays << json
                   << QByteArray(R"({"on":[1],"off":[2]})") << control << none << none << 200;
    row("pattern, bad list") << S::Normal << QByteArray("PUT") << relays << json
                             << QByteArray(R"({"on":"1"})") << control << none << none << 400;
    // The token is a valid one, so the answer is 403 for lacking the control scope and not the 401
    // of a request without a token.
    row("pattern, read token") << S::Normal << QByteArray("PUT") << relays << json
                               << QByteArray(R"({"on":[1]})") << read << none << none << 403;
    row("pattern, interlocked") << S::Normal << QByteArray("PUT") << relays << json
                                << QByteArray(R"({"on":[3,4]})") << control << none << none << 409;
    row("pattern, form") << S::Normal << QByteArray("PUT") << relays << form << QByteArray("on=1")
                         << control << none << none << 415;
    row("pattern, too large") << S::Normal << QByteArray("PUT") << relays << json << big << control
                              << none << none << 413;
    row("pattern, not saved") << S::Unsavable << QByteArray("PUT") << relays << json
                              << QByteArray(R"({"on":[1]})") << control << none << none << 500;
    row("pattern, board gone") << S::Unplugged << QByteArray("PUT") << relays << json
                               << QByteArray(R"({"on":[1]})") << control << none << none << 503;
    row("relay on") << S::Normal << QByteArray("PUT") << relay << json
                    << QByteArray(R"({"on":true})") << control << none << none << 200;
    // The control token does not help here: an Origin from another site is refused even when the
    // request would otherwise be allowed.
    row("relay, cross-site") << S::Normal << QByteArray("PUT") << relay << json
                             << QByteArray(R"({"on":true})") << control << none << evil << 403;
    row("relay, form") << S::Normal << QByteArray("PUT") << relay << form << QByteArray("on=1")
                       << control << none << none << 415;
    row("relay, not saved") << S::Unsavable << QByteArray("PUT") << relay << json
                            << QByteArray(R"({"on":true})") << control << none << none << 500;
    row("relay, board gone") << S::Unplugged << QByteArray("PUT") << relay << json
                             << QByteArray(R"({"on":true})") << control << none << none << 503;
    row("relay, POST") << S::Normal << QByteArray("POST") << relay << json
                       << QByteArray(R"({"on":true})") << control << none << none << 405;
    // The value path takes a bare "1" sent as form data, whereas the paths that expect JSON answer
    // 415 to the same type.
    row("value 1, form") << S::Normal << QByteArray("PUT") << relay + "/value" << form
                         << QByteArray("1") << control << none << none << 200;
    // busybox wget can only POST, and sends form data.
    row("value 1, POST form") << S::Normal << QByteArray("POST") << relay + "/value" << form
                              << QByteArray("1") << control << none << none << 200;
    row("value, POST cross-site") << S::Normal << QByteArray("POST") << relay + "/value" << form
                                  << QByteArray("1") << control << none << evil << 403;
    row("value, POST no body") << S::Normal << QByteArray("POST") << relay + "/value" << none
                               << none << control << none << none << 400;
    row("value 2") << S::Normal << QByteArray("PUT") << relay + "/value" << none << QByteArray("2")
                   << control << none << none << 400;
    row("value, not saved") << S::Unsavable << QByteArray("PUT") << relay + "/value" << none
                            << QByteArray("1") << control << none << none << 500;
    row("value, board gone") << S::Unplugged << QByteArray("PUT") << relay + "/value" << none
                             << QByteArray("1") << control << none << none << 503;
    // Pulse, cycle and toggle may come without a body. Pulse and cycle then use a default length;
    // a length that is given must be a whole number above zero, as the 400 rows for 0 and 1.5
    // show.
    row("pulse") << S::Normal << QByteArray("POST") << relay + "/pulse" << none << none << control
                 << none << none << 200;
    row("pulse of 0 ms") << S::Normal << QByteArray("POST") << relay + "/pulse" << json
                         << QByteArray(R"({"ms":0})") << control << none << none << 400;
    row("pulse, text") << S::Normal << QByteArray("POST") << relay + "/pulse"
                       << QByteArray("text/plain") << QByteArray("500") << control << none << none
                       << 415;
    row("pulse, not saved") << S::Unsavable << QByteArray("POST") << relay + "/pulse" << none
                            << none << control << none << none << 500;
    row("pulse, board gone") << S::Unplugged << QByteArray("POST") << relay + "/pulse" << none
                             << none << control << none << none << 503;
    row("relay on with a lease") << S::Normal << QByteArray("PUT") << relay << json
                                 << QByteArray(R"({"on":true,"lease_ms":30000})") << control << none
                                 << none << 200;
    // A lease goes with switching on. The same lease_ms that is taken with "on":true makes the
    // request invalid with "on":false.
    row("relay off with a lease") << S::Normal << QByteArray("PUT") << relay << json
                                  << QByteArray(R"({"on":false,"lease_ms":30000})") << control
                                  << none << none << 400;
    row("cycle") << S::Normal << QByteArray("POST") << relay + "/cycle" << none << none << control
                 << none << none << 200;
    row("cycle of 1.5 ms") << S::Normal << QByteArray("POST") << relay + "/cycle" << json
                           << QByteArray(R"({"ms":1.5})") << control << none << none << 400;
    row("cycle, text") << S::Normal << QByteArray("POST") << relay + "/cycle"
                       << QByteArray("text/plain") << QByteArray("500") << control << none << none
                       << 415;
    row("cycle, read token") << S::Normal << QByteArray("POST") << relay + "/cycle" << none << none
                             << read << none << none << 403;
    row("cycle, not saved") << S::Unsavable << QByteArray("POST") << relay + "/cycle" << none
                            << none << control << none << none << 500;
    row("cycle, board gone") << S::Unplugged << QByteArray("POST") << relay + "/cycle" << none
                             << none << control << none << none << 503;
    row("toggle") << S::Normal << QByteArray("POST") << relay + "/toggle" << none << none << control
                  << none << none << 200;
    row("toggle, cross-site") << S::Normal << QByteArray("POST") << relay + "/toggle" << none
                              << none << control << none << evil << 403;
    // Toggle accepts no field. JSON with one is 400, since the type is right and the content is
    // not, while form data is already refused for its type with 415.
    row("toggle, a field") << S::Normal << QByteArray("POST") << relay + "/toggle" << json
                           << QByteArray(R"({"on":true})") << control << none << none << 400;
    row("toggle, form") << S::Normal << QByteArray("POST") << relay + "/toggle" << form
                        << QByteArray("x=1") << control << none << none << 415;
    row("toggle, not saved") << S::Unsavable << QByteArray("POST") << relay + "/toggle" << none
                             << none << control << none << none << 500;
    row("toggle, board gone") << S::Unplugged << QByteArray("POST") << relay + "/toggle" << none
                              << none << control << none << none << 503;
    // The body switches the relays off. Switching all of them on would include the interlocked 3
    // and 4, which the next row expects to be refused with 409.
    row("all on") << S::Normal << QByteArray("POST") << board + "/all" << json
                  << QByteArray(R"({"on":false})") << control << none << none << 200;
    row("all on, interlocked") << S::Normal << QByteArray("POST") << board + "/all" << json
                               << QByteArray(R"({"on":true})") << control << none << none << 409;
    row("all, no body") << S::Normal << QByteArray("POST") << board + "/all" << json << none
                        << control << none << none << 400;
    row("all, form") << S::Normal << QByteArray("POST") << board + "/all" << form
                     << QByteArray("on=1") << control << none << none << 415;
    row("all, not saved") << S::Unsavable << QByteArray("POST") << board + "/all" << json
                          << QByteArray(R"({"on":false})") << control << none << none << 500;
    row("all, board gone") << S::Unplugged << QByteArray("POST") << board + "/all" << json
                           << QByteArray(R"({"on":false})") << control << none << none << 503;

    // The history.
    row("history") << S::Normal << QByteArray("GET") << board + "/history?relay=5&limit=10" << none
                   << none << read << none << none << 200;
    row("history, limit 0") << S::Normal << QByteArray("GET") << board + "/history?limit=0" << none
                            << none << read << none << none << 400;
    row("history, unknown board") << S::Normal << QByteArray("GET")
                                  << QByteArray("/api/v1/boards/nope/history") << none << none
                                  << read << none << none << 404;
    row("history, DELETE") << S::Normal << QByteArray("DELETE") << board + "/history" << none
                           << none << control << none << none << 405;

    // The rest.
    row("events, not upgraded") << S::Normal << QByteArray("GET") << QByteArray("/api/v1/events")
                                << none << none << read << none << none << 426;
    row("events, no token") << S::Normal << QByteArray("GET") << QByteArray("/api/v1/events")
                            << none << none << none << none << none << 401;
    row("events, POST") << S::Normal << QByteArray("POST") << QByteArray("/api/v1/events") << none
                        << none << control << none << none << 405;
    row("openapi") << S::Normal << QByteArray("GET") << QByteArray("/api/v1/openapi.json") << none
                   << none << none << none << none << 200;
    row("openapi, PUT") << S::Normal << QByteArray("PUT") << QByteArray("/api/v1/openapi.json")
                        << json << QByteArray("{}") << control << none << none << 405;
}

void OpenApiTest::everyAnswerIsDescribed()
{
    QFETCH(Setup, setup);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, token);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, origin);
    QFETCH(int, status);

    // This both silences the warning and demands it: Qt Test fails a row whose announced message
    // never comes. It stands before the service is built so that a warning during start-up would
    // be caught too.
    if (setup == Setup::Unsavable)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("could not be saved")));
    // A new service per row keeps relay states, history and saved state of one request from
    // changing the answer to the next.
    Service service(setup);
    QVERIFY(service.url.isValid());
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!token.isEmpty())
        headers.append(
            {"Authorization", "Bearer " + (token == "control" ? ControlSecret : ReadSecret)});
    if (!host.isEmpty())
        headers.append({"Host", host});
    if (!origin.isEmpty())
        headers.append({"Origin", origin});
    const Answer answer = service.send(method, path, contentType, body, headers);
    QVERIFY2(answer.status == status,
             qPrintable(QStringLiteral("%1, not %2: %3")
                            .arg(answer.status)
                            .arg(status)
                            .arg(QString::fromUtf8(answer.body.left(200)))));

    // The template is looked up even for refused requests, so a row for a path the document lacks
    // fails here whatever its status.
    const QString templ = pathTemplate(document_, path);
    QVERIFY2(!templ.isEmpty(), path.constData());
    const QJsonObject item =
        document_.value(QStringLiteral("paths")).toObject().value(templ).toObject();
    const QString code = QString::number(status);
    // A method the path does not take has no operation of its own: its 405 is on the others.
    const QString operationMethod = QString::fromLatin1(method).toLower();
    QJsonObject response;
    // Only the operation of the request's own method counts, except for 405, where any operation
    // of the path may list it. DELETE on "/boards" thus finds its 405 under "get". The key
    // "parameters" is skipped because it holds the path's shared parameters and no operation.
    for (auto it = item.begin(); it != item.end(); ++it) {
        if (it.key() == QLatin1String("parameters"))
            continue;
        if (status != 405 && it.key() != operationMethod)
            continue;
        const QJsonObject responses = it->toObject().value(QStringLiteral("responses")).toObject();
        if (responses.contains(code)) {
            response = resolved(document_, responses.value(code).toObject());
            // Only successes count as a replay of the operation. A 4xx or 5xx row proves its error
            // is listed but leaves the operation open for everyOperationWasReplayed().
            if (status < 300)
                answeredOperations_
                    << it->toObject().value(QStringLiteral("operationId")).toString();
        }
    }
    QVERIFY2(!response.isEmpty(),
             qPrintable(QStringLiteral("%1 %2 answered %3, which the document does not list")
                            .arg(operationMethod, templ, code)));
    // The body is of a type the document gives for that status.
    const QJsonObject content = response.value(QStringLiteral("content")).toObject();
    // A response listed without content passes with whatever type came; otherwise the answer's
    // media type must be one of the keys.
    if (!content.isEmpty())
        QVERIFY2(content.contains(mediaType(answer.contentType)),
                 qPrintable(QStringLiteral("%1 %2: %3 answered as %4")
                                .arg(operationMethod, templ, code,
                                     QString::fromLatin1(answer.contentType))));
    // HTTP requires a 405 to name the methods the path does take.
    if (status == 405)
        QVERIFY(!answer.allow.isEmpty());
    // A refused type names the one to send.
    if (status == 415)
        QVERIFY2(answer.body.contains("application/json"), answer.body.constData());
}

void OpenApiTest::everyOperationWasReplayed()
{
    // The collection is empty when this slot is run alone from the command line, and comparing it
    // then would report every operation as missing.
    if (answeredOperations_.isEmpty())
        QSKIP("needs everyAnswerIsDescribed to run first");
    QSet<QString> operations;
    const QJsonObject paths = document_.value(QStringLiteral("paths")).toObject();
    for (auto path = paths.begin(); path != paths.end(); ++path) {
        const QJsonObject item = path->toObject();
        for (auto it = item.begin(); it != item.end(); ++it) {
            if (it.key() == QLatin1String("parameters"))
                continue;
            const QString id = it->toObject().value(QStringLiteral("operationId")).toString();
            // The ids are the keys of the comparison below. An operation without one, or two
            // sharing one, would let a missing replay go unnoticed.
            QVERIFY2(!id.isEmpty(), qPrintable(path.key()));
            QVERIFY2(!operations.contains(id), qPrintable(id));
            operations << id;
        }
    }
    // The WebSocket's 101 is the event stream's; its tests open it.
    operations.remove(QStringLiteral("openEvents"));
    // An operation added to the document makes this fail until a row gets a 2xx answer from it.
    QCOMPARE(answeredOperations_, operations);
}

// The routes the service takes and the operations the document gives are the same set.
void OpenApiTest::everyRouteIsDescribed()
{
    QSet<QString> described;
    const QJsonObject paths = document_.value(QStringLiteral("paths")).toObject();
    for (auto path = paths.begin(); path != paths.end(); ++path) {
        const QJsonObject item = path->toObject();
        for (auto it = item.begin(); it != item.end(); ++it) {
            if (it.key() != QLatin1String("parameters"))
                described << it.key().toUpper() + u' ' + path.key();
        }
    }
    // The document's own route is added by hand to the list that routes() gives.
    QSet<QString> served{QStringLiteral("GET /openapi.json")};
    for (const auto& [method, path] : HttpApi::routes())
        served << QString::fromLatin1(method + ' ' + path);
    QCOMPARE(served, described);
}

// Provides main() with a QCoreApplication, so the sockets get an event loop without needing a
// display. The .moc include has to follow because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(OpenApiTest)
#include "tst_openapi.moc"
