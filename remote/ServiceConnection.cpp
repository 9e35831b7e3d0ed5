/*
 * Drives a board over HTTP with two kinds of request: a repeated GET that reads state, and
 * commands that change it. Both go out through send and are judged by problemOf when they finish;
 * good answers update the cached relays and link, and signals go out from there. The two overlap
 * freely, so a counter of command answers tells a poll whether its relay states may be stale. No
 * command goes out until a board name is known, either given at construction or taken from the
 * first poll that lists a board.
 */
#include "ServiceConnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace quenvor {

namespace {

using namespace std::chrono_literals;

// A poll that takes longer than this is late enough to call the service unreachable.
constexpr std::chrono::milliseconds PollTimeout = 3s;
// A command's answer waits for the line and the save behind it.
constexpr std::chrono::milliseconds CommandTimeout = 15s;

QByteArray onBody(bool on)
{
    // Gives {"on":true} or {"on":false}, the body of both switch commands.
    return QJsonDocument(QJsonObject{{QStringLiteral("on"), on}}).toJson(QJsonDocument::Compact);
}

} // namespace

ServiceConnection::ServiceConnection(const QUrl& service, const QString& board,
                                     const QByteArray& token, QObject* parent)
    : RemoteBoard(parent), service_(service), board_(board), token_(token),
      network_(new QNetworkAccessManager(this))
{
    pollTimer_.setInterval(PollInterval);
    connect(&pollTimer_, &QTimer::timeout, this, &ServiceConnection::poll);
}

ServiceConnection::~ServiceConnection() = default;

void ServiceConnection::start()
{
    // The first read goes out at once, so the panel does not wait a whole interval for its first
    // state.
    poll();
    pollTimer_.start();
}

QString ServiceConnection::description() const
{
    // A user name or password in the service URL is kept out of text shown to people.
    const QString where = service_.toString(QUrl::RemoveUserInfo);
    if (board_.isEmpty())
        return QStringLiteral("quenvord at %1").arg(where);
    // Both arguments go in at one pass, so a board name that contains "%2" is shown as it is.
    return QStringLiteral("board \"%1\" of quenvord at %2").arg(board_, where);
}

QUrl ServiceConnection::apiUrl(const QString& path) const
{
    // A path in the service URL is kept as a prefix: "/panel/" with "boards" gives
    // "/panel/api/v1/boards". The path stays percent-encoded throughout, so a board named "a/b"
    // travels as "a%2Fb" and remains one segment.
    QUrl url = service_;
    QString base = url.path(QUrl::FullyEncoded);
    while (base.endsWith(u'/'))
        base.chop(1);
    url.setPath(base + QStringLiteral("/api/v1/") + path, QUrl::StrictMode);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

// The caller must connect to finished and delete the reply there.
QNetworkReply* ServiceConnection::send(const QByteArray& method, const QString& path,
                                       const QByteArray& body, std::chrono::milliseconds timeout)
{
    QNetworkRequest request(apiUrl(path));
    request.setTransferTimeout(int(timeout.count()));
    if (!token_.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token_);
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
    QNetworkReply* reply = network_->sendCustomRequest(request, method, body);
    // Whatever answers, we hold no more of it than a board's state could take.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > MaxAnswerBytes || total > MaxAnswerBytes) {
            // The mark is set before the abort, because abort emits finished and problemOf looks
            // for the mark in that handler.
            reply->setProperty("tooLarge", true);
            reply->abort();
        }
    });
    return reply;
}

std::optional<QString> ServiceConnection::problemOf(QNetworkReply* reply, QJsonObject& object)
{
    const QString where = service_.toString(QUrl::RemoveUserInfo);
    // Tested before the status, since an answer cut off midway may already carry a 200.
    if (reply->property("tooLarge").toBool())
        return QStringLiteral("the answer from %1 is larger than %2 KiB: is it quenvord?")
            .arg(where)
            .arg(MaxAnswerBytes / 1024);
    // Without an HTTP answer the attribute is missing and reads as 0, as when the connection
    // fails.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        return QStringLiteral("cannot reach quenvord at %1: %2").arg(where, reply->errorString());
    const QByteArray bytes = reply->read(MaxAnswerBytes);
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    object = document.object();
    const QString message = object.value(QStringLiteral("error")).toString();
    if (status == 401 || status == 403)
        return QStringLiteral("quenvord at %1 refused us (%2): give its token with --token-file "
                              "FILE or QUENVOR_TOKEN")
            .arg(where, message.isEmpty() ? QString::number(status) : message);
    // The service's own error text is preferred; the bare status is told only when the body brings
    // none.
    if (status != 200)
        return message.isEmpty()
                   ? QStringLiteral("quenvord at %1 answered %2").arg(where).arg(status)
                   : message;
    if (!document.isObject())
        return QStringLiteral("%1 does not answer as quenvord does").arg(where);
    return std::nullopt;
}

void ServiceConnection::poll()
{
    // One read at a time: a slow service is not sent a second one to queue up.
    if (pollWaiting_)
        return;
    pollWaiting_ = true;
    const QString path =
        board_.isEmpty()
            ? QStringLiteral("boards")
            : QStringLiteral("boards/") + QString::fromLatin1(QUrl::toPercentEncoding(board_));
    QNetworkReply* reply = send("GET", path, {}, PollTimeout);
    // If this is 4 when the read goes out and a command's answer makes it 5 before the read
    // returns, the read's relays are skipped and only its link is used. A later poll brings the
    // relays.
    const int changesBefore = changes_;
    connect(reply, &QNetworkReply::finished, this, [this, reply, changesBefore] {
        reply->deleteLater();
        pollWaiting_ = false;
        QJsonObject object;
        if (const std::optional<QString> problem = problemOf(reply, object)) {
            // The cached relays stay as they were; only the link is reported down.
            setLink(false, *problem);
            return;
        }
        if (board_.isEmpty()) {
            const QJsonArray boards = object.value(QStringLiteral("boards")).toArray();
            if (boards.isEmpty()) {
                setLink(false, QStringLiteral("quenvord at %1 serves no board")
                                   .arg(service_.toString(QUrl::RemoveUserInfo)));
                return;
            }
            object = boards.first().toObject();
            // From here on polls ask for this board by name, and commands are accepted.
            board_ = object.value(QStringLiteral("name")).toString();
        }
        // A command answered while this read was under way: the read may predate it.
        takeBoard(object, changesBefore == changes_);
    });
}

void ServiceConnection::takeBoard(const QJsonObject& board, bool relaysCurrent)
{
    if (relaysCurrent) {
        QList<bool> relays;
        for (const QJsonValue& value : board.value(QStringLiteral("relays")).toArray()) {
            const QJsonObject relay = value.toObject();
            // A relay whose state is not known counts as off, whatever its "on" says.
            relays << (relay.value(QStringLiteral("on")).toBool() &&
                       relay.value(QStringLiteral("known")).toBool());
        }
        // A list of the wrong length is ignored, so relays_ is either empty or exactly RelayCount
        // long.
        if (relays.size() == RelayCount && relays != relays_) {
            relays_ = relays;
            emit relaysChanged(relays_);
        }
    }
    const QString link = board.value(QStringLiteral("link")).toString();
    if (link == u"open")
        setLink(true, description());
    else
        setLink(false, QStringLiteral("board \"%1\" %2: %3")
                           .arg(board_, link.isEmpty() ? QStringLiteral("unknown") : link,
                                board.value(QStringLiteral("reason")).toString()));
}

void ServiceConnection::setLink(bool open, const QString& reason)
{
    std::pair<bool, QString> now{open, reason};
    // The first result is told in any case, as link_ starts unset. After that a new reason alone
    // is enough to tell again.
    if (link_ == now)
        return;
    link_ = std::move(now);
    emit linkChanged(open, reason);
}

void ServiceConnection::sendCommand(const QString& path, const QByteArray& method,
                                    const QByteArray& body, RelayNumber relay)
{
    if (board_.isEmpty()) {
        emit commandRefused(QStringLiteral("%1 has not answered yet").arg(description()));
        return;
    }
    if (commandsWaiting_ >= MaxCommandsWaiting) {
        emit commandRefused(
            QStringLiteral("%1 commands are still waiting for quenvord").arg(commandsWaiting_));
        return;
    }
    ++commandsWaiting_;
    const QString boardPath =
        QStringLiteral("boards/") + QString::fromLatin1(QUrl::toPercentEncoding(board_));
    QNetworkReply* reply = send(method, boardPath + path, body, CommandTimeout);
    connect(reply, &QNetworkReply::finished, this, [this, reply, relay] {
        reply->deleteLater();
        // Done before any return, so a failed command gives its place back too.
        --commandsWaiting_;
        // Failed commands count as well: one that timed out may still have been carried out.
        ++changes_;
        QJsonObject object;
        if (const std::optional<QString> problem = problemOf(reply, object)) {
            emit commandRefused(relay ? QStringLiteral("relay %1: %2").arg(relay).arg(*problem)
                                      : *problem);
            return;
        }
        if (!relay) {
            takeBoard(object, true);
            return;
        }
        // Until a full list has come relays_ is empty and has no place to write to; a later poll
        // fills it. Relay 1 is at index 0.
        if (relays_.size() == RelayCount) {
            relays_[relay - 1] = object.value(QStringLiteral("on")).toBool() &&
                                 object.value(QStringLiteral("known")).toBool();
            emit relaysChanged(relays_);
        }
    });
}

void ServiceConnection::switchRelay(RelayNumber n, bool on)
{
    sendCommand(QStringLiteral("/relays/%1").arg(n), "PUT", onBody(on), n);
}

void ServiceConnection::switchAll(bool on)
{
    // Relay 0 marks the answer as a whole board rather than one relay.
    sendCommand(QStringLiteral("/all"), "POST", onBody(on), 0);
}

} // namespace quenvor
