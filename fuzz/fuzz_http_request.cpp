// Drives quenvord's request handling (guard, routes, JSON bodies, paths, tokens) with arbitrary
// requests against a real engine whose line goes nowhere, and holds every answer to what any
// client is promised: a status from the documented set and a JSON or plain-text body.
//
// Input: the method on the first line, the path (with any query) on the second, then header
// lines "name: value" up to an empty line (the name as it comes, whitespace and all, as the
// library hands it over), then the body. Input that starts with "RAW\n" goes
// as it is through a socket to the server listening on loopback (libmicrohttpd, our callbacks,
// the WebSocket upgrade): every answer must have a known status, and the server must go on.
#include "Auth.h"
#include "Clock.h"
#include "EventStream.h"
#include "HttpApi.h"
#include "HttpServer.h"
#include "StateEngine.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quenvor::service;

namespace {

class NullLine final : public Line {
public:
    [[nodiscard]] bool open(const QString&) override { return true; }
    void write(const QByteArray&) override {}
    void close() override {}
    [[nodiscard]] QString reason() const override { return {}; }
    [[nodiscard]] bool missing() const override { return false; }
    void watch(const QString&) override {}
};

struct Service {
    Service()
    {
        // tmpfs where there is one: every accepted change is synced to disk.
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                       : QDir::tempPath();
        dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/fuzz_http-XXXXXX"));
        Config config;
        config.stateFile = dir->filePath(QStringLiteral("state.json"));
        BoardSettings bench;
        bench.name = QStringLiteral("bench");
        bench.port = QStringLiteral("/dev/null");
        bench.interlocks << Interlock{QStringLiteral("blind"), {3, 4}};
        bench.maxOn[6] = std::chrono::minutes(1);
        config.boards << bench;
        Token reader{QStringLiteral("reader"), Scope::Read, "read-0123456789abcdef"};
        Token panel{QStringLiteral("panel"), Scope::Control, "control-0123456789abcdef"};
        config.http.tokens = {reader, panel};
        config.http.hosts = {QStringLiteral("relays.lan")};
        auth.configure(config.http);
        engine.start(config);
        api.install(server);
        events.install(server);
        server.setIdleTimeout(std::chrono::seconds(2));
        QString error;
        if (!server.listen({ListenAddress{QHostAddress::LocalHost, 0}}, error)) {
            std::fprintf(stderr, "cannot listen: %s\n", qPrintable(error));
            std::abort();
        }
        port = quint16(QUrl(server.urls().value(0)).port());
    }

    std::unique_ptr<QTemporaryDir> dir;
    SystemClock clock;
    StateEngine engine{clock, [](const QString&) { return std::make_unique<NullLine>(); }};
    Auth auth;
    HttpServer server;
    HttpApi api{engine, auth};
    EventStream events{engine, auth};
    quint16 port = 0;
};

const std::set<int> Documented{100, 101, 200, 400, 401, 403, 404, 405, 409, 413,
                               414, 415, 421, 426, 431, 500, 501, 503, 505};

/// Sends the bytes, ends our side, and reads every answer until the server closes.
void throughSocket(Service& service, const QByteArray& bytes)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    QByteArray received;
    qsizetype sent = 0;
    bool ended = false;
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (sent < bytes.size()) {
            const ssize_t n =
                ::send(socket, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EINPROGRESS && errno != ENOTCONN)
                break; // the server closed first
        } else if (!ended) {
            ::shutdown(socket, SHUT_WR);
            ended = true;
        }
        char buffer[65536];
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN))
            break;
        if (got > 0)
            received.append(buffer, got);
    }
    ::close(socket);
    for (qsizetype at = received.indexOf("HTTP/1."); at >= 0;
         at = received.indexOf("\r\nHTTP/1.", at + 1)) {
        const qsizetype line = received.indexOf("HTTP/1.", at);
        const int status = received.mid(line + 9, 3).toInt();
        if (!Documented.count(status)) {
            std::fprintf(stderr, "undocumented status %d on the wire\n", status);
            std::abort();
        }
    }
}

HttpRequest readRequest(const QByteArray& data)
{
    HttpRequest request;
    qsizetype at = 0;
    auto line = [&]() {
        const qsizetype end = data.indexOf('\n', at);
        const QByteArray text = data.mid(at, end < 0 ? -1 : end - at);
        at = end < 0 ? data.size() : end + 1;
        return text;
    };
    request.method = line();
    request.version = "HTTP/1.1";
    const QByteArray target = line();
    const qsizetype question = target.indexOf('?');
    request.path = question < 0 ? target : target.left(question);
    request.query = question < 0 ? QByteArray() : target.mid(question + 1);
    while (at < data.size()) {
        const QByteArray header = line();
        if (header.isEmpty())
            break;
        const qsizetype colon = header.indexOf(':');
        request.headers.append({header.left(colon).toLower(),
                                colon < 0 ? QByteArray() : header.mid(colon + 1).trimmed()});
    }
    request.headSize = at;
    request.body = data.mid(at);
    return request;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_http_request";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static Service service;

    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    if (input.startsWith("RAW\n")) {
        throughSocket(service, input.mid(4));
        return 0;
    }
    if (const auto refusal = service.server.refuseFraming(readRequest(input))) {
        if (!Documented.count(refusal->status) ||
            !QJsonDocument::fromJson(refusal->body).object().contains(QLatin1String("error")))
            std::abort();
        return 0;
    }
    const HttpRequest request =
        readRequest(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    const HttpReply reply = service.server.dispatch(request);

    if (!Documented.count(reply.status)) {
        std::fprintf(stderr, "undocumented status %d\n", reply.status);
        std::abort();
    }
    if (reply.contentType == "application/json") {
        QJsonParseError error;
        QJsonDocument::fromJson(reply.body, &error);
        if (error.error != QJsonParseError::NoError) {
            std::fprintf(stderr, "a JSON answer that is not JSON\n");
            std::abort();
        }
    } else if (!reply.contentType.startsWith("text/plain") || reply.status != 200) {
        std::fprintf(stderr, "unexpected content type %s\n", reply.contentType.constData());
        std::abort();
    }
    // A read never changes anything: its answer would be the same again.
    if (request.method == "GET" && reply.status == 200 &&
        service.server.dispatch(request).body != reply.body && !request.path.contains("openapi")) {
        std::fprintf(stderr, "a GET changed the state\n");
        std::abort();
    }
    return 0;
}
