#pragma once

#include "Config.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QStringList>

#include <optional>

namespace quenvor::service {

struct HttpRequest;

/// Tokens and Host names: who may read, who may change, and which Host headers are ours.
class Auth {
public:
    enum class Access { Denied, Read, Control };

    void configure(const HttpSettings& settings);

    /// Whether any token is configured (then every request needs one, but for what [http]
    /// loopback grants this machine).
    [[nodiscard]] bool tokensRequired() const { return !tokens_.isEmpty(); }
    /// What an "Authorization" header value allows: "Bearer TOKEN", or HTTP Basic with the token
    /// as its password (any user name), for clients given only a URL. Every token is compared,
    /// in constant time.
    [[nodiscard]] Access fromHeader(const QByteArray& authorization) const;
    /// What a request allows: its Authorization header when it has one (a wrong token is never
    /// made good by where it comes from), else what [http] loopback grants a peer on this machine.
    /// A request that a proxy forwarded (`proxied`) is not trusted as loopback.
    /// Whether a proxy passed the request on (Forwarded, X-Forwarded-For, X-Real-IP, Via): its
    /// client is then not this machine, whatever the peer address says.
    [[nodiscard]] static bool forwarded(const HttpRequest& request);
    [[nodiscard]] Access fromRequest(const QByteArray& authorization, const QHostAddress& peer,
                                     bool proxied) const;
    /// What a bare secret allows (the events socket's first message).
    [[nodiscard]] Access fromSecret(const QByteArray& secret) const;
    /// The name of the token an Authorization header carries, to say who made a change; empty
    /// when it carries none that matches. Never the secret.
    [[nodiscard]] QString tokenName(const QByteArray& authorization) const;
    /// Whether a Host header names us: a loopback name, an IP literal, or a configured name.
    /// Any other name may be a rebinding attack.
    [[nodiscard]] bool hostAllowed(const QByteArray& host) const;
    /// Whether an Origin header names the same host and port as the Host header; a request
    /// without Origin is not cross-site.
    [[nodiscard]] static bool sameOrigin(const QByteArray& origin, const QByteArray& host);
    /// The host part of a Host header ("[::1]:8417" -> "::1"); empty when malformed.
    [[nodiscard]] static QString hostName(const QByteArray& host);

private:
    /// The token whose secret this is, every token compared in constant time; null when none.
    [[nodiscard]] const Token* match(const QByteArray& secret) const;
    /// The secret in a "Bearer" or "Basic" Authorization value; empty when there is none.
    [[nodiscard]] static QByteArray secretOf(const QByteArray& authorization);

    QList<Token> tokens_;
    QStringList hosts_;
    LoopbackTrust loopback_ = LoopbackTrust::Token;
};

/// Equal in time that does not depend on where the first difference is.
[[nodiscard]] bool constantTimeEqual(const QByteArray& a, const QByteArray& b);

} // namespace quenvor::service
