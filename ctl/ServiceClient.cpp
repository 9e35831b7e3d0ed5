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

namespace quenvor::ctl {

namespace {

constexpr int RequestTimeoutMs = 15000;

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

    Answer call(const QByteArray& method, const QString& path, const QJsonObject& body = {})
    {
        QUrl url = base_;
        url.setPath(base_.path().chopped(base_.path().endsWith(u'/') ? 1 : 0) + path);
        QNetworkRequest request(url);
        request.setRawHeader("X-Quenvor-Source", "cli");
        if (!token_.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token_);
        QByteArray data;
        if (method != "GET") {
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
            data = QJsonDocument(body).toJson(QJsonDocument::Compact);
        }
        request.setTransferTimeout(RequestTimeoutMs);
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
    return line;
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

CtlExit RunThroughService(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Switches relays through quenvord.\n\n"
        "Actions: on N, off N, all-on, all-off, pulse N MS (timed by the service),\n"
        "get [--json], set N=on|off...\n\n"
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
                                  QStringLiteral("get: print the service's JSON."));
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")},
                                     QStringLiteral("Print each request and the answer's status."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    parser.addOptions({url, board, tokenFile, json, verbose, help});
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
    if (parser.isSet(json))
        return usage(QStringLiteral("--json goes with get"));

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
        }
        if (answer.status != 200)
            return Failed(err, answer);
    }
    return CtlExit::Done;
}

} // namespace quenvor::ctl
