/*
 * Decides what a request may do from its Authorization header and peer address, and checks its
 * Host and Origin headers. configure() fills the tokens, host names and loopback rule that the
 * other methods read; until then no token is required and fromRequest() grants Control. secretOf()
 * takes the secret out of a header and match() looks it up, for the access checks and tokenName()
 * alike, so the name reported is that of the token that gave the access.
 */
#include "Auth.h"
#include "HttpServer.h"

#include <QHostAddress>
#include <QUrl>

namespace quenvor::service {

bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    // The length is not secret; the content is compared without an early exit.
    if (a.size() != b.size())
        return false;
    // XOR leaves a nonzero value where two bytes differ, and OR keeps it: 'a' and 'b' give 0x61 ^
    // 0x62 = 0x03, which no later pair of equal bytes can clear.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

void Auth::configure(const HttpSettings& settings)
{
    tokens_ = settings.tokens;
    hosts_ = settings.hosts;
    loopback_ = settings.loopback;
}

// The pointer leads into tokens_, so use it before configure() replaces the list. Where two tokens
// share a secret the last one listed wins, since the loop does not stop at a match.
const Token* Auth::match(const QByteArray& secret) const
{
    const Token* found = nullptr;
    // Every token is compared, so the time does not tell which one nearly matched.
    for (const Token& token : tokens_) {
        if (constantTimeEqual(secret, token.secret))
            found = &token;
    }
    return found;
}

Auth::Access Auth::fromSecret(const QByteArray& secret) const
{
    const Token* token = match(secret);
    if (!token)
        return Access::Denied;
    return token->scope == Scope::Control ? Access::Control : Access::Read;
}

QByteArray Auth::secretOf(const QByteArray& authorization)
{
    const QByteArray value = authorization.trimmed();
    const qsizetype space = value.indexOf(' ');
    if (space <= 0)
        return {};
    const QByteArray scheme = value.left(space).toLower();
    const QByteArray credentials = value.mid(space + 1).trimmed();
    if (scheme == "bearer")
        return credentials;
    if (scheme != "basic")
        return {};
    // Decoding is strict: one character outside the Base64 alphabet makes the header carry no
    // secret, where the default would skip it and go on.
    const auto decoded =
        QByteArray::fromBase64Encoding(credentials, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    // "user:password": the user name is whatever the client's URL had; the password is the token.
    const qsizetype colon = decoded.decoded.indexOf(':');
    if (colon < 0)
        return {};
    // Only the first colon divides, so a token may itself hold colons: "u:ab:c" gives "ab:c".
    return decoded.decoded.mid(colon + 1);
}

Auth::Access Auth::fromHeader(const QByteArray& authorization) const
{
    if (!tokensRequired())
        return Access::Control;
    const QByteArray secret = secretOf(authorization);
    // An empty secret matches no token: configured tokens are never empty.
    return secret.isEmpty() ? Access::Denied : fromSecret(secret);
}

QString Auth::tokenName(const QByteArray& authorization) const
{
    const QByteArray secret = secretOf(authorization);
    if (secret.isEmpty())
        return {};
    const Token* token = match(secret);
    return token ? token->name : QString();
}

bool Auth::forwarded(const HttpRequest& request)
{
    return request.hasHeader("forwarded") || request.hasHeader("x-forwarded-for") ||
           request.hasHeader("x-real-ip") || request.hasHeader("via");
}

Auth::Access Auth::fromRequest(const QByteArray& authorization, const QHostAddress& peer,
                               bool proxied) const
{
    if (!tokensRequired())
        return Access::Control;
    // A header of nothing but spaces counts as none and goes on to the loopback rule.
    if (!authorization.trimmed().isEmpty())
        return fromHeader(authorization);
    // Behind a proxy on this machine every client would look local.
    if (proxied || !isLoopback(peer))
        return Access::Denied;
    switch (loopback_) {
    case LoopbackTrust::Token:
        return Access::Denied;
    case LoopbackTrust::Read:
        return Access::Read;
    case LoopbackTrust::Control:
        return Access::Control;
    }
    return Access::Denied;
}

QString Auth::hostName(const QByteArray& host)
{
    const QString text = QString::fromLatin1(host.trimmed()).toLower();
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return {};
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
            return {};
        // In "[::1]:8417" the bracket closes at index 4, so the 3 characters from index 1 give
        // "::1".
        return text.mid(1, close - 1);
    }
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon >= 0 && text.indexOf(QLatin1Char(':'), colon + 1) >= 0)
        return {}; // a bare IPv6 address is not a Host
    return colon >= 0 ? text.left(colon) : text;
}

bool Auth::sameOrigin(const QByteArray& origin, const QByteArray& host)
{
    if (origin.isEmpty())
        return true;
    const QUrl url(QString::fromLatin1(origin));
    if (!url.isValid() || url.host().isEmpty())
        return false;
    QString originHost = url.host().toLower();
    if (url.port() >= 0)
        originHost += QStringLiteral(":%1").arg(url.port());
    QString hostText = QString::fromLatin1(host.trimmed()).toLower();
    hostText.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    return originHost == hostText;
}

bool Auth::hostAllowed(const QByteArray& host) const
{
    const QString name = hostName(host);
    if (name.isEmpty())
        return false;
    // Names are what a rebinding attack controls; addresses are not.
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    QHostAddress address;
    if (address.setAddress(name))
        return true;
    // hostName() has lowered the name and this comparison is case-sensitive, so an entry in hosts_
    // matches only if it is in lower case and has no port.
    return hosts_.contains(name);
}

} // namespace quenvor::service
