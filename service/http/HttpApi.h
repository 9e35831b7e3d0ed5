#pragma once

#include "Auth.h"
#include "HttpServer.h"

#include <QObject>

namespace quenvor::service {

class StateEngine;

/// The /api/v1 routes: each turns a request into one engine call and its result into JSON.
class HttpApi {
public:
    static constexpr qsizetype MaxBodyBytes = 16 * 1024;
    static constexpr qsizetype MaxPathBytes = 512;
    /// How many history entries one request gets: by default, and at most.
    static constexpr int DefaultHistoryLimit = 100;
    static constexpr int MaxHistoryLimit = 10000;

    HttpApi(StateEngine& engine, const Auth& auth);

    /// Registers the guard and the API handler on the server.
    void install(HttpServer& server);

    /// Refuses a Host that is not ours and over-long paths; empty when the request may go on.
    [[nodiscard]] std::optional<HttpReply> guard(const HttpRequest& request) const;
    /// Answers anything under /api/; empty for other paths.
    [[nodiscard]] std::optional<HttpReply> handle(const HttpRequest& request) const;

    /// The OpenAPI 3 description of the routes.
    [[nodiscard]] static QJsonObject openApi();
    /// Every route's method and path pattern under /api/v1 ("GET", "/boards/{board}"), but for
    /// the description itself.
    [[nodiscard]] static QList<std::pair<QByteArray, QByteArray>> routes();

private:
    StateEngine& engine_;
    const Auth& auth_;
};

} // namespace quenvor::service
