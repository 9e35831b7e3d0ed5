#include "ServiceClient.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace quenvor::ctl {

namespace {

constexpr std::chrono::milliseconds RequestTimeout{15000};
// A lease renewed every third of its length survives one lost renewal.
constexpr int RenewalsPerLease = 3;
constexpr std::chrono::milliseconds ShortestLease{1000};

struct Answer {
    int status = 0; ///< 0: no answer at all
    QByteArray body;
    QString error;
    bool untrusted = false; ///< the TLS handshake failed
};

class Service {
public:
    Service(QUrl base, QByteArray token, QTextStream* shown)
        : base_(std::move(base)), token_(std::move(token)), shown_(shown)
    {
    }

    /// Trusts these CAs for https:// besides the system's.
    void trust(const QList<QSslCertificate>& authorities) { tls_.addCaCertificates(authorities); }

    [[nodiscard]] const QUrl& base() const { return base_; }
    [[nodiscard]] bool hasToken() const { return !token_.isEmpty(); }

    /// How long a request may take; a renewal must not outlast its lease.
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    Answer call(const QByteArray& method, const QString& path, const QJsonObject& body = {},
                const QString& query = {})
    {
        QUrl url = base_;
        url.setPath(base_.path().chopped(base_.path().endsWith(u'/') ? 1 : 0) + path);
        if (!query.isEmpty())
            url.setQuery(query);
        QNetworkRequest request(url);
        request.setRawHeader("X-Quenvor-Source", "cli");
        if (!token_.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token_);
        QByteArray data;
        if (method != "GET") {
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
            data = QJsonDocument(body).toJson(QJsonDocument::Compact);
        }
        request.setTransferTimeout(int(timeout_.count()));
        request.setSslConfiguration(tls_);
        // The token is never shown.
        if (shown_)
            *shown_ << method << ' ' << url.toString() << (data.isEmpty() ? "" : " ")
                    << QString::fromUtf8(data) << Qt::endl;
        QNetworkReply* reply = manager_.sendCustomRequest(request, method, data);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.error =
            answer.status == 0
                ? reply->errorString()
                : QJsonDocument::fromJson(answer.body).object().value(u"error").toString();
        answer.untrusted = reply->error() == QNetworkReply::SslHandshakeFailedError;
        reply->deleteLater();
        if (shown_)
            *shown_ << "  "
                    << (answer.status == 0 ? reply->errorString()
                                           : QStringLiteral("HTTP %1").arg(answer.status))
                    << Qt::endl;
        return answer;
    }

private:
    QUrl base_;
    QByteArray token_;
    QTextStream* shown_;
    std::chrono::milliseconds timeout_ = RequestTimeout;
    QSslConfiguration tls_ = QSslConfiguration::defaultConfiguration();
    QNetworkAccessManager manager_;
};

/// What went wrong, and what to do about it where there is one thing to do.
QString Explained(const Service& service, const Answer& answer)
{
    const QString said =
        answer.error.isEmpty() ? QStringLiteral("HTTP %1").arg(answer.status) : answer.error;
    const QString where = service.base().toString(QUrl::RemoveUserInfo);
    if (answer.status == 0 && answer.untrusted)
        return QStringLiteral("%1: %2; trust the service's CA with --cacert FILE (or "
                              "SSL_CERT_FILE)")
            .arg(where, said);
    if (answer.status == 0)
        return QStringLiteral("cannot reach quenvord at %1: %2").arg(where, said);
    if (answer.status == 401)
        return service.hasToken() ? QStringLiteral("%1: check the token in QUENVOR_TOKEN or the "
                                                   "--token-file FILE")
                                        .arg(said)
                                  : QStringLiteral("%1: set QUENVOR_TOKEN or give --token-file "
                                                   "FILE")
                                        .arg(said);
    if (answer.status == 404 && said == u"no such path")
        return QStringLiteral("%1 at %2: is it quenvord's address?").arg(said, where);
    return said;
}

CtlExit Failed(QTextStream& err, const Service& service, const Answer& answer)
{
    err << "quenvorctl: " << Explained(service, answer) << Qt::endl;
    // No answer, an unavailable link or a failing service: down. Anything else: refused.
    if (answer.status == 0 || answer.status >= 500)
        return CtlExit::PortFailed;
    return CtlExit::BadUsage;
}

/// The service's UTC time as local time with its offset, "2026-12-18T04:05:06+01:00", or in
/// UTC, "2026-12-18T03:05:06Z"; a text that is no time is shown as it is.
QString ShownTime(const QJsonValue& value, bool utc)
{
    const QString text = value.toString();
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return text;
    if (utc)
        return time.toUTC().toString(Qt::ISODate);
    const QDateTime local = time.toLocalTime();
    // Written out by hand: Qt gives "Z" for a zone at UTC, which would read as --utc.
    const int offset = local.offsetFromUtc();
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral("%1%2:%3")
               .arg(QChar(offset < 0 ? u'-' : u'+'))
               .arg(std::abs(offset) / 3600, 2, 10, QLatin1Char('0'))
               .arg(std::abs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
}

QString DescribeRelay(const QJsonObject& relay, bool utc)
{
    QString line = QStringLiteral("%1  %2")
                       .arg(relay.value(u"relay").toInt(), 2)
                       .arg(!relay.value(u"known").toBool() ? QStringLiteral("unknown")
                            : relay.value(u"on").toBool()   ? QStringLiteral("on")
                                                            : QStringLiteral("off"),
                            -7);
    const QString label = relay.value(u"label").toString();
    if (!label.isEmpty())
        line += QStringLiteral("  ") + label;
    if (relay.value(u"source").isString())
        line += QStringLiteral("  (%1, %2)")
                    .arg(relay.value(u"source").toString(), ShownTime(relay.value(u"since"), utc));
    if (relay.value(u"pulseUntil").isString())
        line += QStringLiteral("  pulse until %1").arg(ShownTime(relay.value(u"pulseUntil"), utc));
    if (relay.value(u"cycleUntil").isString())
        line += QStringLiteral("  power cycle, on at %1")
                    .arg(ShownTime(relay.value(u"cycleUntil"), utc));
    if (relay.value(u"leaseUntil").isString())
        line += QStringLiteral("  lease until %1").arg(ShownTime(relay.value(u"leaseUntil"), utc));
    if (relay.value(u"inverted").toBool())
        line += QStringLiteral("  (inverted)");
    return line;
}

QString StateText(const QJsonValue& on)
{
    return on.isBool() ? (on.toBool() ? QStringLiteral("on") : QStringLiteral("off"))
                       : QStringLiteral("unknown");
}

/// "2026-12-16T04:00:00+01:00   5  off -> on   http  panel  127.0.0.1"
QString DescribeChange(const QJsonObject& entry, bool utc)
{
    QString line = QStringLiteral("%1  %2  %3 -> %4  %5")
                       .arg(ShownTime(entry.value(u"time"), utc))
                       .arg(entry.value(u"relay").toInt(), 2)
                       .arg(StateText(entry.value(u"from")), 7)
                       .arg(StateText(entry.value(u"to")), -3)
                       .arg(entry.value(u"source").toString());
    for (const char16_t* key : {u"who", u"client"}) {
        const QString text = entry.value(key).toString();
        if (!text.isEmpty())
            line += QStringLiteral("  ") + text;
    }
    return line;
}

/// PUTs each relay on with a lease, and again every lease/3, until a signal comes. A refusal
/// ends it at once; a service out of reach is tried again, since the lease may still hold.
CtlExit HoldLease(Service& service, const QStringList& paths, std::chrono::milliseconds lease,
                  QTextStream& err, const SignalEvents& stop)
{
    using Clock = std::chrono::steady_clock;
    const auto period = lease / RenewalsPerLease;
    service.setTimeout(std::min(RequestTimeout, std::chrono::milliseconds(period)));
    const QJsonObject body{{QStringLiteral("on"), true},
                           {QStringLiteral("lease_ms"), qint64(lease.count())}};
    bool first = true;
    Clock::time_point next = Clock::now();
    while (SignalEvents::Caught() == 0) {
        next += period;
        for (const QString& path : paths) {
            const Answer answer = service.call("PUT", path, body);
            if (answer.status == 200)
                continue;
            // The first request must take; after that, only a refusal is final.
            if (first || (answer.status >= 400 && answer.status < 500))
                return Failed(err, service, answer);
            err << "quenvorctl: "
                << (answer.error.isEmpty() ? QStringLiteral("HTTP %1").arg(answer.status)
                                           : answer.error)
                << "; trying again" << Qt::endl;
        }
        first = false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        if (left.count() <= 0) {
            next = Clock::now();
            continue;
        }
        QEventLoop waiting;
        QTimer::singleShot(left, Qt::PreciseTimer, &waiting, &QEventLoop::quit);
        QObject::connect(&stop, &SignalEvents::caught, &waiting, &QEventLoop::quit);
        if (SignalEvents::Caught() == 0)
            waiting.exec();
    }
    return CtlExit::Released;
}

/// "5=on", "1-4,7=off": the relays and the state; what is wrong otherwise.
QString ReadSetting(const QString& word, std::vector<RelayNumber>& relays, bool& on)
{
    const QStringList parts = word.split(u'=');
    if (parts.size() != 2 || (parts[1] != u"on" && parts[1] != u"off"))
        return QStringLiteral("set takes N=on or N=off (N a relay 1 to %1, or a list such as "
                              "1-4,7), not \"%2\"")
            .arg(MaxRelays)
            .arg(word);
    on = parts[1] == u"on";
    // The service knows each board's count, and says it when a relay is beyond it.
    return ReadRelays(parts[0], relays, MaxRelays);
}

/// The API's address is the service's with /api/v1 after it; one given with it is taken.
std::optional<QUrl> ServiceBase(QUrl url)
{
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") ||
        url.host().isEmpty())
        return std::nullopt;
    QString path = url.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    if (path.endsWith(QLatin1String("/api/v1")))
        path.chop(7);
    if (path.contains(QLatin1String("/api/")))
        return std::nullopt;
    url.setPath(path);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

} // namespace

bool WantsService(const QStringList& arguments)
{
    for (const QString& argument : arguments.mid(1)) {
        if (argument == u"--url" || argument.startsWith(u"--url="))
            return true;
        if (argument == u"-p" || argument.startsWith(u"--port") || argument.startsWith(u"-p") ||
            argument == u"make-token")
            return false;
    }
    return !qEnvironmentVariableIsEmpty("QUENVOR_URL");
}

CtlExit RunThroughService(const QStringList& arguments, QTextStream& out, QTextStream& err,
                          const SignalEvents& stop)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Switches relays through quenvord.\n\n"
            "Actions: on N, off N, toggle N, all-on, all-off, pulse N TIME and cycle N TIME\n"
            "(timed by the service), get [--json], set N=on|off..., history [N] [--json]\n"
            "(newest first). N is a relay, 1 to the board's count (up to 32), or a list such\n"
            "as 1-4,7. TIME: 500ms, 2s, 5m or 1h; a bare number is milliseconds.\n\n"
            "on N --lease TIME (such as 30s; 1s or more) keeps relay N on only while this\n"
            "program runs: it renews the lease every TIME/3 until SIGINT or SIGTERM, then exits 0\n"
            "and lets the lease lapse, so the service switches the relay off TIME later.\n\n"
            "Environment: QUENVOR_URL, the service when --url is not given; QUENVOR_BOARD, the\n"
            "board when --board is not given; QUENVOR_TOKEN, the token unless --token-file is\n"
            "given; SSL_CERT_FILE, CA certificates to trust unless --cacert is given.\n\n") +
        ExitStatusHelp());
    const QCommandLineOption url(QStringLiteral("url"),
                                 QStringLiteral("The service, such as http://127.0.0.1:8417 "
                                                "(default: $QUENVOR_URL)."),
                                 QStringLiteral("URL"));
    const QCommandLineOption board(QStringLiteral("board"),
                                   QStringLiteral("The board's name; needed when the service has "
                                                  "several (default: $QUENVOR_BOARD)."),
                                   QStringLiteral("NAME"));
    const QCommandLineOption tokenFile(QStringLiteral("token-file"),
                                       QStringLiteral("Read the token from FILE (default: "
                                                      "$QUENVOR_TOKEN)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption cacert(QStringLiteral("cacert"),
                                    QStringLiteral("Trust the CA certificates in FILE (PEM) for "
                                                   "https:// (default: $SSL_CERT_FILE)."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("get, history: print the service's JSON."));
    const QCommandLineOption utc(QStringLiteral("utc"),
                                 QStringLiteral("get, history: print times in UTC, not local "
                                                "time."));
    const QCommandLineOption lease(QStringLiteral("lease"),
                                   QStringLiteral("on N: hold the relay on with a lease of TIME, "
                                                  "renewed until SIGINT or SIGTERM."),
                                   QStringLiteral("TIME"));
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")},
                                     QStringLiteral("Print each request and the answer's status."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    parser.addOptions({url, board, tokenFile, cacert, json, utc, lease, verbose, help});
    parser.addPositionalArgument(QStringLiteral("ACTION"), QStringLiteral("See above."),
                                 QStringLiteral("ACTION..."));
    const auto usage = [&](const QString& problem) {
        err << "quenvorctl: " << problem << '\n'
            << "usage: quenvorctl --url URL [--board NAME] [-v] ACTION... (see --help)" << Qt::endl;
        return CtlExit::BadUsage;
    };
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    if (parser.isSet(help)) {
        out << parser.helpText();
        return CtlExit::Done;
    }
    const QString given =
        parser.isSet(url) ? parser.value(url) : qEnvironmentVariable("QUENVOR_URL");
    const std::optional<QUrl> base = ServiceBase(QUrl(given));
    if (!base)
        return usage(QStringLiteral("the service URL must be http://HOST:PORT or https://HOST:PORT "
                                    "(without a path into the API), not \"%1\"")
                         .arg(given));
    QByteArray token = qgetenv("QUENVOR_TOKEN");
    if (parser.isSet(tokenFile)) {
        QFile file(parser.value(tokenFile));
        if (!file.open(QIODevice::ReadOnly))
            return usage(
                QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        token = file.read(4096).trimmed();
    }
    // http://x:TOKEN@host, as curl takes it; the token is never shown, so it leaves the URL.
    QUrl address = *base;
    if (token.isEmpty())
        token = address.password(QUrl::FullyDecoded).toUtf8();
    address.setUserInfo(QString());
    Service service(address, token, parser.isSet(verbose) ? &out : nullptr);
    const QString caFile =
        parser.isSet(cacert) ? parser.value(cacert) : qEnvironmentVariable("SSL_CERT_FILE");
    if (!caFile.isEmpty()) {
        const QString from =
            parser.isSet(cacert) ? QStringLiteral("--cacert") : QStringLiteral("SSL_CERT_FILE");
        QFile file(caFile);
        if (!file.open(QIODevice::ReadOnly))
            return usage(
                QStringLiteral("%1: cannot read %2: %3").arg(from, caFile, file.errorString()));
        const QList<QSslCertificate> authorities = QSslCertificate::fromDevice(&file);
        if (authorities.isEmpty())
            return usage(QStringLiteral("%1: no PEM certificate in %2").arg(from, caFile));
        service.trust(authorities);
    }
    const bool inUtc = parser.isSet(utc);

    const QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        return usage(QStringLiteral("no action given"));
    for (const QString& word : words.mid(1)) {
        if (word == u"get" || word == u"set" || word == u"history")
            return usage(QStringLiteral("%1 goes alone, as the first action").arg(word));
    }
    // history [N]: the query, checked before the service is asked anything.
    QString historyQuery;
    if (words.first() == u"history") {
        if (words.size() > 2)
            return usage(QStringLiteral("history takes at most a relay number"));
        if (words.size() == 2) {
            bool ok = false;
            const int relay = words[1].toInt(&ok);
            if (!ok || relay < FirstRelay || relay > MaxRelays)
                return usage(QStringLiteral("relay must be %1 to %2, not \"%3\"")
                                 .arg(FirstRelay)
                                 .arg(MaxRelays)
                                 .arg(words[1]));
            historyQuery = QStringLiteral("relay=%1").arg(relay);
        }
    }
    std::optional<std::chrono::milliseconds> leaseTime;
    if (parser.isSet(lease)) {
        leaseTime = ReadDuration(parser.value(lease));
        if (!leaseTime || *leaseTime < ShortestLease || *leaseTime > std::chrono::hours(24))
            return usage(QStringLiteral("--lease takes a time from 1s to 24h with its unit, such "
                                        "as 30s, 1500ms or 5m, not \"%1\"")
                             .arg(parser.value(lease)));
        // Told before anything is asked of the service.
        std::vector<CtlAction> held;
        if (const QString problem = ReadActions(words, held, MaxRelays); !problem.isEmpty())
            return usage(problem);
        if (!std::all_of(held.begin(), held.end(),
                         [](const CtlAction& action) { return action.kind == ActionKind::On; }))
            return usage(QStringLiteral("--lease goes with on N only"));
    }
    // The others are read before the service is asked anything too.
    std::vector<CtlAction> actions;
    QJsonArray setOn;
    QJsonArray setOff;
    if (words.first() == u"get") {
        if (words.size() != 1)
            return usage(QStringLiteral("get takes nothing more"));
    } else if (words.first() == u"set") {
        for (const QString& word : words.mid(1)) {
            std::vector<RelayNumber> relays;
            bool on = false;
            if (const QString problem = ReadSetting(word, relays, on); !problem.isEmpty())
                return usage(problem);
            for (const RelayNumber relay : relays)
                (on ? setOn : setOff).append(relay);
        }
        if (setOn.isEmpty() && setOff.isEmpty())
            return usage(QStringLiteral("set needs at least one N=on or N=off"));
    } else if (words.first() != u"history") {
        if (parser.isSet(json))
            return usage(QStringLiteral("--json goes with get and history"));
        if (const QString problem = ReadActions(words, actions, MaxRelays); !problem.isEmpty())
            return usage(problem);
    }

    // The board: named, or the only one there is.
    const QString boardFrom =
        parser.isSet(board) ? QStringLiteral("--board") : QStringLiteral("QUENVOR_BOARD");
    QString name =
        parser.isSet(board) ? parser.value(board) : qEnvironmentVariable("QUENVOR_BOARD");
    const Answer boards = service.call("GET", QStringLiteral("/api/v1/boards"));
    if (boards.status != 200)
        return Failed(err, service, boards);
    const QJsonArray list =
        QJsonDocument::fromJson(boards.body).object().value(u"boards").toArray();
    QStringList names;
    for (const QJsonValue& value : list)
        names << value.toObject().value(u"name").toString();
    if (name.isEmpty()) {
        if (words.first() == u"get" && list.size() != 1) {
            if (parser.isSet(json)) {
                out << boards.body << Qt::endl;
                return CtlExit::Done;
            }
        } else if (list.isEmpty()) {
            return usage(QStringLiteral("the service has no boards"));
        } else if (list.size() != 1) {
            return usage(
                QStringLiteral("the service has %1 boards (%2): name one with --board NAME "
                               "or QUENVOR_BOARD")
                    .arg(list.size())
                    .arg(names.join(QStringLiteral(", "))));
        }
        if (list.size() == 1)
            name = names.constFirst();
    } else if (!names.contains(name)) {
        return usage(
            QStringLiteral("%1: no board named \"%2\"; the service has %3")
                .arg(boardFrom, name,
                     names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "))));
    }
    const QString boardPath =
        QStringLiteral("/api/v1/boards/%1").arg(QString::fromLatin1(QUrl::toPercentEncoding(name)));

    if (words.first() == u"get") {
        for (const QJsonValue& value : list) {
            const QJsonObject object = value.toObject();
            if (!name.isEmpty() && object.value(u"name").toString() != name)
                continue;
            if (parser.isSet(json)) {
                out << QJsonDocument(object).toJson(QJsonDocument::Compact) << Qt::endl;
                continue;
            }
            out << object.value(u"name").toString() << "  " << object.value(u"port").toString()
                << "  " << object.value(u"link").toString();
            if (!object.value(u"reason").toString().isEmpty())
                out << ": " << object.value(u"reason").toString();
            out << '\n';
            for (const QJsonValue& relay : object.value(u"relays").toArray())
                out << DescribeRelay(relay.toObject(), inUtc) << '\n';
        }
        out.flush();
        return out.status() == QTextStream::Ok ? CtlExit::Done : CtlExit::OutputFailed;
    }
    if (words.first() == u"history") {
        const Answer answer =
            service.call("GET", boardPath + QStringLiteral("/history"), {}, historyQuery);
        if (answer.status != 200)
            return Failed(err, service, answer);
        if (parser.isSet(json)) {
            out << answer.body.trimmed() << Qt::endl;
            return CtlExit::Done;
        }
        const QJsonArray entries =
            QJsonDocument::fromJson(answer.body).object().value(u"history").toArray();
        for (const QJsonValue& entry : entries)
            out << DescribeChange(entry.toObject(), inUtc) << '\n';
        out.flush();
        return out.status() == QTextStream::Ok ? CtlExit::Done : CtlExit::OutputFailed;
    }
    if (words.first() == u"set") {
        const Answer answer =
            service.call("PUT", boardPath + QStringLiteral("/relays"),
                         {{QStringLiteral("on"), setOn}, {QStringLiteral("off"), setOff}});
        return answer.status == 200 ? CtlExit::Done : Failed(err, service, answer);
    }
    if (leaseTime) {
        QStringList paths;
        for (const CtlAction& action : actions)
            paths << boardPath + QStringLiteral("/relays/%1").arg(action.relay);
        return HoldLease(service, paths, *leaseTime, err, stop);
    }
    for (const CtlAction& action : actions) {
        const QString relayPath = boardPath + QStringLiteral("/relays/%1").arg(action.relay);
        Answer answer;
        switch (action.kind) {
        case ActionKind::On:
        case ActionKind::Off:
            answer = service.call("PUT", relayPath,
                                  {{QStringLiteral("on"), action.kind == ActionKind::On}});
            break;
        case ActionKind::AllOn:
        case ActionKind::AllOff:
            answer = service.call("POST", boardPath + QStringLiteral("/all"),
                                  {{QStringLiteral("on"), action.kind == ActionKind::AllOn}});
            break;
        case ActionKind::Pulse:
            answer = service.call("POST", relayPath + QStringLiteral("/pulse"),
                                  {{QStringLiteral("ms"), qint64(action.hold.count())}});
            break;
        case ActionKind::Cycle:
            answer = service.call("POST", relayPath + QStringLiteral("/cycle"),
                                  {{QStringLiteral("ms"), qint64(action.hold.count())}});
            break;
        case ActionKind::Toggle:
            answer = service.call("POST", relayPath + QStringLiteral("/toggle"));
            break;
        }
        if (answer.status != 200)
            return Failed(err, service, answer);
    }
    return CtlExit::Done;
}

} // namespace quenvor::ctl
