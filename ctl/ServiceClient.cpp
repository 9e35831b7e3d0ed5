#include "ServiceClient.h"

#include <QCommandLineParser>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include <algorithm>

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
};

class Service {
public:
    Service(QUrl base, QByteArray token, QTextStream* shown)
        : base_(std::move(base)), token_(std::move(token)), shown_(shown)
    {
    }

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
    QNetworkAccessManager manager_;
};

CtlExit Failed(QTextStream& err, const Answer& answer)
{
    err << "quenvorctl: "
        << (answer.error.isEmpty() ? QStringLiteral("HTTP %1").arg(answer.status) : answer.error)
        << Qt::endl;
    // No answer, an unavailable link or a failing service: down. Anything else: refused.
    if (answer.status == 0 || answer.status >= 500)
        return CtlExit::PortFailed;
    return CtlExit::BadUsage;
}

QString DescribeRelay(const QJsonObject& relay)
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
                    .arg(relay.value(u"source").toString(), relay.value(u"since").toString());
    if (relay.value(u"pulseUntil").isString())
        line += QStringLiteral("  pulse until %1").arg(relay.value(u"pulseUntil").toString());
    if (relay.value(u"cycleUntil").isString())
        line +=
            QStringLiteral("  power cycle, on at %1").arg(relay.value(u"cycleUntil").toString());
    if (relay.value(u"leaseUntil").isString())
        line += QStringLiteral("  lease until %1").arg(relay.value(u"leaseUntil").toString());
    if (relay.value(u"inverted").toBool())
        line += QStringLiteral("  (inverted)");
    return line;
}

QString StateText(const QJsonValue& on)
{
    return on.isBool() ? (on.toBool() ? QStringLiteral("on") : QStringLiteral("off"))
                       : QStringLiteral("unknown");
}

/// "2026-12-16T03:00:00.123Z   5  off -> on   http  panel  127.0.0.1"
QString DescribeChange(const QJsonObject& entry)
{
    QString line = QStringLiteral("%1  %2  %3 -> %4  %5")
                       .arg(entry.value(u"time").toString())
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
                return Failed(err, answer);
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

/// "5=on" -> (5, true)
std::optional<std::pair<int, bool>> ReadSetting(const QString& word)
{
    const QStringList parts = word.split(u'=');
    if (parts.size() != 2)
        return std::nullopt;
    bool ok = false;
    const int relay = parts[0].toInt(&ok);
    if (!ok || relay < FirstRelay || relay > LastRelay)
        return std::nullopt;
    if (parts[1] != u"on" && parts[1] != u"off")
        return std::nullopt;
    return std::pair{relay, parts[1] == u"on"};
}

} // namespace

bool WantsService(const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        if (argument == u"--url" || argument.startsWith(u"--url="))
            return true;
        if (argument == u"-p" || argument.startsWith(u"--port") || argument.startsWith(u"-p"))
            return false;
    }
    return !qEnvironmentVariableIsEmpty("QUENVOR_URL");
}

CtlExit RunThroughService(const QStringList& arguments, QTextStream& out, QTextStream& err,
                          const SignalEvents& stop)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Switches relays through quenvord.\n\n"
        "Actions: on N, off N, all-on, all-off, pulse N MS and cycle N MS (timed by the\n"
        "service), get [--json], set N=on|off..., history [N] [--json] (newest first).\n\n"
        "on N --lease TIME (such as 30s; 1 s or more) keeps relay N on only while this\n"
        "program runs: it renews the lease every TIME/3 until SIGINT or SIGTERM, then exits 0\n"
        "and lets the lease lapse, so the service switches the relay off TIME later.\n\n"
        "Environment: QUENVOR_URL, the service when --url is not given; QUENVOR_TOKEN, the\n"
        "token unless --token-file is given.\n\n"
        "Exit status: 0 done, 2 bad usage or refused, 3 the service or the board's link is down."));
    const QCommandLineOption url(QStringLiteral("url"),
                                 QStringLiteral("The service, such as http://127.0.0.1:8417 "
                                                "(default: $QUENVOR_URL)."),
                                 QStringLiteral("URL"));
    const QCommandLineOption board(QStringLiteral("board"),
                                   QStringLiteral("The board's name; needed when the service has "
                                                  "several."),
                                   QStringLiteral("NAME"));
    const QCommandLineOption tokenFile(QStringLiteral("token-file"),
                                       QStringLiteral("Read the token from FILE (default: "
                                                      "$QUENVOR_TOKEN)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("get, history: print the service's JSON."));
    const QCommandLineOption lease(QStringLiteral("lease"),
                                   QStringLiteral("on N: hold the relay on with a lease of TIME, "
                                                  "renewed until SIGINT or SIGTERM."),
                                   QStringLiteral("TIME"));
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")},
                                     QStringLiteral("Print each request and the answer's status."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    parser.addOptions({url, board, tokenFile, json, lease, verbose, help});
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
    const QUrl base(parser.isSet(url) ? parser.value(url) : qEnvironmentVariable("QUENVOR_URL"));
    if (!base.isValid() || (base.scheme() != u"http" && base.scheme() != u"https") ||
        base.host().isEmpty())
        return usage(QStringLiteral("the service URL must be http://HOST:PORT"));
    QByteArray token = qgetenv("QUENVOR_TOKEN");
    if (parser.isSet(tokenFile)) {
        QFile file(parser.value(tokenFile));
        if (!file.open(QIODevice::ReadOnly))
            return usage(
                QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        token = file.read(4096).trimmed();
    }
    Service service(base, token, parser.isSet(verbose) ? &out : nullptr);

    const QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        return usage(QStringLiteral("no action given"));
    // history [N]: the query, checked before the service is asked anything.
    QString historyQuery;
    if (words.first() == u"history") {
        if (words.size() > 2)
            return usage(QStringLiteral("history takes at most a relay number"));
        if (words.size() == 2) {
            bool ok = false;
            const int relay = words[1].toInt(&ok);
            if (!ok || relay < FirstRelay || relay > LastRelay)
                return usage(
                    QStringLiteral("relay must be %1 to %2").arg(FirstRelay).arg(LastRelay));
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
        if (const QString problem = ReadActions(words, held); !problem.isEmpty())
            return usage(problem);
        if (!std::all_of(held.begin(), held.end(),
                         [](const CtlAction& action) { return action.kind == ActionKind::On; }))
            return usage(QStringLiteral("--lease goes with on N only"));
    }

    // The board: named, or the only one there is.
    QString name = parser.value(board);
    const Answer boards = service.call("GET", QStringLiteral("/api/v1/boards"));
    if (boards.status != 200)
        return Failed(err, boards);
    const QJsonArray list =
        QJsonDocument::fromJson(boards.body).object().value(u"boards").toArray();
    if (name.isEmpty()) {
        if (words.first() == u"get" && list.size() != 1) {
            if (parser.isSet(json)) {
                out << boards.body << Qt::endl;
                return CtlExit::Done;
            }
        } else if (list.size() != 1) {
            return usage(QStringLiteral("the service has %1 boards: name one with --board")
                             .arg(list.size()));
        }
        if (list.size() == 1)
            name = list.first().toObject().value(u"name").toString();
    }
    const QString boardPath =
        QStringLiteral("/api/v1/boards/%1").arg(QString::fromLatin1(QUrl::toPercentEncoding(name)));

    if (words.first() == u"get") {
        if (words.size() != 1)
            return usage(QStringLiteral("get takes nothing more"));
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
                out << DescribeRelay(relay.toObject()) << '\n';
        }
        out.flush();
        if (!name.isEmpty() && !std::any_of(list.begin(), list.end(), [&](const QJsonValue& v) {
                return v.toObject().value(u"name").toString() == name;
            }))
            return usage(QStringLiteral("no board named \"%1\"").arg(name));
        return CtlExit::Done;
    }
    if (words.first() == u"history") {
        const Answer answer =
            service.call("GET", boardPath + QStringLiteral("/history"), {}, historyQuery);
        if (answer.status != 200)
            return Failed(err, answer);
        if (parser.isSet(json)) {
            out << answer.body.trimmed() << Qt::endl;
            return CtlExit::Done;
        }
        const QJsonArray entries =
            QJsonDocument::fromJson(answer.body).object().value(u"history").toArray();
        for (const QJsonValue& entry : entries)
            out << DescribeChange(entry.toObject()) << '\n';
        out.flush();
        return out.status() == QTextStream::Ok ? CtlExit::Done : CtlExit::OutputFailed;
    }
    if (parser.isSet(json))
        return usage(QStringLiteral("--json goes with get and history"));

    if (words.first() == u"set") {
        QJsonArray on;
        QJsonArray off;
        for (const QString& word : words.mid(1)) {
            const auto setting = ReadSetting(word);
            if (!setting)
                return usage(
                    QStringLiteral("set takes N=on or N=off, N 1 to 16, not \"%1\"").arg(word));
            (setting->second ? on : off).append(setting->first);
        }
        if (on.isEmpty() && off.isEmpty())
            return usage(QStringLiteral("set needs at least one N=on or N=off"));
        const Answer answer =
            service.call("PUT", boardPath + QStringLiteral("/relays"),
                         {{QStringLiteral("on"), on}, {QStringLiteral("off"), off}});
        return answer.status == 200 ? CtlExit::Done : Failed(err, answer);
    }

    std::vector<CtlAction> actions;
    if (const QString problem = ReadActions(words, actions); !problem.isEmpty())
        return usage(problem);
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
            if (action.hold.count() < 1)
                return usage(QStringLiteral("a pulse through the service lasts at least 1 ms"));
            answer = service.call("POST", relayPath + QStringLiteral("/pulse"),
                                  {{QStringLiteral("ms"), qint64(action.hold.count())}});
            break;
        case ActionKind::Cycle:
            answer = service.call("POST", relayPath + QStringLiteral("/cycle"),
                                  {{QStringLiteral("ms"), qint64(action.hold.count())}});
            break;
        }
        if (answer.status != 200)
            return Failed(err, answer);
    }
    return CtlExit::Done;
}

} // namespace quenvor::ctl
