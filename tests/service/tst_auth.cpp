#include "Auth.h"

#include <QTest>

using namespace quenvor::service;

Q_DECLARE_METATYPE(Auth::Access)
Q_DECLARE_METATYPE(LoopbackTrust)

namespace {

const QByteArray ReadSecret = "read-0123456789abcdef";
const QByteArray ControlSecret = "control-0123456789abcdef";

QByteArray basic(const QByteArray& userAndPassword)
{
    return "Basic " + userAndPassword.toBase64();
}

} // namespace

class AuthTest : public QObject {
    Q_OBJECT
private slots:
    void access_data();
    void access();
    void withoutTokensEveryoneMayChange();
};

void AuthTest::access_data()
{
    QTest::addColumn<LoopbackTrust>("trust");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("proxied");
    QTest::addColumn<Auth::Access>("access");

    using A = Auth::Access;
    using T = LoopbackTrust;
    const QString local = QStringLiteral("127.0.0.1");
    const QString remote = QStringLiteral("192.168.1.20");
    const QByteArray none;

    QTest::newRow("bearer control")
        << T::Token << "Bearer " + ControlSecret << remote << false << A::Control;
    QTest::newRow("bearer read") << T::Token << "Bearer " + ReadSecret << remote << false
                                 << A::Read;
    QTest::newRow("scheme in any case")
        << T::Token << "bEaReR " + ControlSecret << remote << false << A::Control;
    QTest::newRow("bearer, wrong token")
        << T::Token << QByteArray("Bearer control-0123456789abcdeX") << remote << false
        << A::Denied;
    QTest::newRow("a token's prefix")
        << T::Token << "Bearer " + ControlSecret.left(10) << remote << false << A::Denied;
    QTest::newRow("no token") << T::Token << none << remote << false << A::Denied;
    QTest::newRow("no token, on loopback, trust token")
        << T::Token << none << local << false << A::Denied;

    // What a client does with http://x:TOKEN@host/...
    QTest::newRow("basic, token as password")
        << T::Token << basic("x:" + ControlSecret) << remote << false << A::Control;
    QTest::newRow("basic, no user name")
        << T::Token << basic(":" + ReadSecret) << remote << false << A::Read;
    QTest::newRow("basic, a colon in the token is the token's")
        << T::Token << basic("x:" + ControlSecret + ":") << remote << false << A::Denied;
    QTest::newRow("basic, token as user name only")
        << T::Token << basic(ControlSecret + ":") << remote << false << A::Denied;
    QTest::newRow("basic, no colon")
        << T::Token << basic(ControlSecret) << remote << false << A::Denied;
    QTest::newRow("basic, wrong password")
        << T::Token << basic("x:control-0123456789abcdeX") << remote << false << A::Denied;
    QTest::newRow("basic, not base64")
        << T::Token << QByteArray("Basic ***") << remote << false << A::Denied;
    QTest::newRow("basic, token not encoded")
        << T::Token << "Basic x:" + ControlSecret << remote << false << A::Denied;
    QTest::newRow("unknown scheme")
        << T::Token << "Token " + ControlSecret << remote << false << A::Denied;
    QTest::newRow("scheme alone") << T::Token << QByteArray("Bearer") << remote << false
                                  << A::Denied;

    // Trust of this machine: only without a token, only from loopback, never through a proxy.
    QTest::newRow("trust read, loopback") << T::Read << none << local << false << A::Read;
    QTest::newRow("trust control, loopback") << T::Control << none << local << false << A::Control;
    QTest::newRow("trust control, ::1")
        << T::Control << none << QStringLiteral("::1") << false << A::Control;
    QTest::newRow("trust control, 127.0.0.1 on a dual-stack socket")
        << T::Control << none << QStringLiteral("::ffff:127.0.0.1") << false << A::Control;
    QTest::newRow("trust control, 127.1.2.3")
        << T::Control << none << QStringLiteral("127.1.2.3") << false << A::Control;
    QTest::newRow("trust control, another address")
        << T::Control << none << remote << false << A::Denied;
    QTest::newRow("trust control, a mapped other address")
        << T::Control << none << QStringLiteral("::ffff:192.168.1.20") << false << A::Denied;
    QTest::newRow("trust control, loopback through a proxy")
        << T::Control << none << local << true << A::Denied;
    QTest::newRow("trust control, a wrong token is not made good")
        << T::Control << QByteArray("Bearer wrong-0123456789abcdef") << local << false << A::Denied;
    QTest::newRow("trust control, a read token says what it may")
        << T::Control << "Bearer " + ReadSecret << local << false << A::Read;
    QTest::newRow("trust read, a control token from far away")
        << T::Read << "Bearer " + ControlSecret << remote << false << A::Control;
}

void AuthTest::access()
{
    QFETCH(LoopbackTrust, trust);
    QFETCH(QByteArray, authorization);
    QFETCH(QString, peer);
    QFETCH(bool, proxied);
    QFETCH(Auth::Access, access);

    HttpSettings settings;
    settings.tokens = {Token{QStringLiteral("reader"), Scope::Read, ReadSecret},
                       Token{QStringLiteral("panel"), Scope::Control, ControlSecret}};
    settings.loopback = trust;
    Auth auth;
    auth.configure(settings);
    QCOMPARE(auth.fromRequest(authorization, QHostAddress(peer), proxied), access);
    // A change records the name of the token that allowed it, and none where no token did.
    const QString name = authorization.isEmpty() || access == Auth::Access::Denied ? QString()
                         : access == Auth::Access::Control ? QStringLiteral("panel")
                                                           : QStringLiteral("reader");
    QCOMPARE(auth.tokenName(authorization), name);
}

void AuthTest::withoutTokensEveryoneMayChange()
{
    // Loopback is the only place a service without tokens listens; trust has nothing to add.
    Auth auth;
    auth.configure(HttpSettings{});
    QCOMPARE(auth.fromRequest({}, QHostAddress(QStringLiteral("127.0.0.1")), false),
             Auth::Access::Control);
    QCOMPARE(auth.fromRequest(basic("x:anything"), QHostAddress(QStringLiteral("10.0.0.1")), true),
             Auth::Access::Control);
}

QTEST_GUILESS_MAIN(AuthTest)
#include "tst_auth.moc"
