// The service client against a server that breaks its limits: an answer too large to hold, and
// commands that are never answered. What matters is what happens once a limit is reached.
#include "ServiceConnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <optional>

using namespace quenvor;

namespace {

// Only relay 1 can be on, so a test can tell from the first entry which state the client has
// taken.
QByteArray BoardJson(bool relay1On)
{
    QJsonArray relays;
    for (int relay = 1; relay <= RelayCount; ++relay)
        relays.append(
            QJsonObject{{"relay", relay}, {"on", relay == 1 && relay1On}, {"known", true}});
    return QJsonDocument(
               QJsonObject{{"name", "bench"}, {"link", "open"}, {"reason", ""}, {"relays", relays}})
        .toJson(QJsonDocument::Compact);
}

// The length tells the client where the body ends, so the connection can stay open for further
// requests.
QByteArray Answer(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

/// A small HTTP/1.1 server: each request goes to `answer`, which gives the whole response, or
/// nothing to hold the request unanswered.
class FakeService : public QTcpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        // Not owned: the socket deletes itself after disconnecting, so a kept request is usable
        // only while its connection lasts.
        QTcpSocket* socket;
    };
    // Has to be set before the first request arrives, since calling an empty std::function throws.
    // Both tests set it before they start the client.
    std::function<std::optional<QByteArray>(const Request&)> answer;
    // Holds polls as well as commands, so counting commands means filtering by method.
    QList<Request> seen;
    QList<Request> held;

    FakeService()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so they are taken until none
            // is left. Using the socket as context ends its handlers together with it.
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // No port is given, so the system picks a free one and Url asks for it afterwards.
        listen(QHostAddress::LocalHost);
    }

    [[nodiscard]] QString Url() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(serverPort());
    }

    void AnswerHeld()
    {
        // The list is emptied before the answers go out. A request that again gets no answer is
        // dropped and not held anew, so the caller must first change what `answer` returns.
        for (const Request& request : std::exchange(held, {})) {
            if (const std::optional<QByteArray> response = answer(request))
                request.socket->write(*response);
        }
    }

private:
    void Read(QTcpSocket* socket)
    {
        // Bytes are kept per connection between calls, because one readyRead may bring part of a
        // request or several at once.
        QByteArray& buffer = buffers_[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer.left(end);
            qsizetype length = 0;
            for (const QByteArray& line : head.split('\n')) {
                // Header names ignore case, and 15 is the length of "content-length:". Splitting
                // at the newline leaves a carriage return on the line, which trimmed() removes.
                // Without this header the length stays 0 and the request has no body.
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            // The 4 is the blank line ending the head. A head of 60 bytes with a body of 11 needs
            // 75; at 70 the buffer is left alone and parsed again from the start when more
            // arrives.
            if (buffer.size() < end + 4 + length)
                return;
            const QList<QByteArray> requestLine = head.left(head.indexOf('\r')).split(' ');
            // Removed before answering, so the next pass begins exactly at the following request,
            // if one is already there.
            buffer.remove(0, end + 4 + length);
            const Request request{requestLine.value(0), requestLine.value(1), socket};
            seen << request;
            if (const std::optional<QByteArray> response = answer(request))
                socket->write(*response);
            else
                held << request;
        }
    }

    QHash<QTcpSocket*, QByteArray> buffers_;
};

} // namespace

class ServiceConnectionTest : public QObject {
    Q_OBJECT
private slots:
    // An answer larger than a board's state is cut off and reported; the next good one is
    // taken as if nothing had happened.
    void answerTooLargeIsCutOff_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("Content-Length") << true;
        QTest::newRow("no length, until close") << false;
    }

    void answerTooLargeIsCutOff()
    {
        QFETCH(bool, announced);
        FakeService server;
        bool flood = true;
        // 4 MiB is sixteen times the 256 KiB limit. Spaces are legal JSON whitespace, so it is the
        // size that stands out and not a bad character.
        const QByteArray huge(4 * 1024 * 1024, ' ');
        server.answer = [&](const FakeService::Request&) -> std::optional<QByteArray> {
            if (!flood)
                return Answer(BoardJson(true));
            // Without a length the body lasts until the connection closes, and this server does
            // not close it. The client has to stop by counting what it receives, as waiting for
            // the end would not finish.
            return announced ? Answer(huge)
                             : QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") + huge;
        };
        ServiceConnection connection(QUrl(server.Url()), QStringLiteral("bench"), {});
        // The spies are attached before start, so the first signals cannot be missed.
        QSignalSpy links(&connection, &RemoteBoard::linkChanged);
        QSignalSpy relays(&connection, &RemoteBoard::relaysChanged);
        connection.start();
        QTRY_COMPARE_WITH_TIMEOUT(links.count(), 1, 10000);
        QCOMPARE(links.at(0).at(0).toBool(), false);
        QVERIFY2(links.at(0).at(1).toString().contains(QStringLiteral("larger than 256 KiB")),
                 qPrintable(links.at(0).at(1).toString()));
        QCOMPARE(relays.count(), 0);

        flood = false;
        QTRY_COMPARE_WITH_TIMEOUT(links.count(), 2, 10000);
        // The second signal is already the good one, so oversized answers repeated in the meantime
        // must not have reported the lost link again.
        QCOMPARE(links.at(1).at(0).toBool(), true);
        QCOMPARE(relays.count(), 1);
        QCOMPARE(relays.at(0).at(0).value<QList<bool>>().value(0), true);
    }

    // Commands the service never answers are not piled up: past the bound a click is refused
    // with the reason, and once the service answers, commands go out again.
    void unansweredCommandsAreBounded()
    {
        FakeService server;
        bool holdCommands = true;
        bool relay1 = false;
        // Polls are answered even while commands are held, so the link stays open and only the
        // commands pile up.
        server.answer = [&](const FakeService::Request& request) -> std::optional<QByteArray> {
            if (request.method == "GET")
                return Answer(BoardJson(relay1));
            if (holdCommands)
                return std::nullopt;
            // From the first answered command on, polls report relay 1 as on, which is how the
            // test sees that a command took effect.
            relay1 = true;
            return Answer(R"({"relay":1,"on":true,"known":true})");
        };
        ServiceConnection connection(QUrl(server.Url()), QStringLiteral("bench"), {});
        QSignalSpy links(&connection, &RemoteBoard::linkChanged);
        QSignalSpy refused(&connection, &RemoteBoard::commandRefused);
        QSignalSpy relays(&connection, &RemoteBoard::relaysChanged);
        connection.start();
        QTRY_COMPARE_WITH_TIMEOUT(relays.count(), 1, 10000);

        // The event loop does not run between these calls, so no answer can lower the count and it
        // reaches the bound exactly.
        for (int click = 0; click < ServiceConnection::MaxCommandsWaiting; ++click)
            connection.switchRelay(1, true);
        QCOMPARE(refused.count(), 0);
        QCOMPARE(connection.commandsWaiting(), ServiceConnection::MaxCommandsWaiting);
        connection.switchRelay(1, true);
        // Compared without waiting: the refusal has to be signalled within the call itself, and
        // the refused click must not add to the waiting commands.
        QCOMPARE(refused.count(), 1);
        QCOMPARE(refused.at(0).at(0).toString(),
                 QStringLiteral("16 commands are still waiting for quenvord"));
        QCOMPARE(connection.commandsWaiting(), ServiceConnection::MaxCommandsWaiting);

        // Cleared before AnswerHeld, which would otherwise get no answer and drop the held
        // requests. Commands that reach the server later are answered on arrival.
        holdCommands = false;
        server.AnswerHeld();
        QTRY_COMPARE_WITH_TIMEOUT(connection.commandsWaiting(), 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(relays.constLast().at(0).value<QList<bool>>().value(0), 10000);
        const auto puts = [&server] {
            return std::count_if(server.seen.begin(), server.seen.end(),
                                 [](const FakeService::Request& r) { return r.method == "PUT"; });
        };
        // Exactly the accepted commands arrived, so the refused click was not kept and sent later.
        QCOMPARE(puts(), ServiceConnection::MaxCommandsWaiting);
        connection.switchRelay(1, false);
        // Still the one refusal from before: with the earlier commands answered there is room
        // again.
        QCOMPARE(refused.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(puts(), ServiceConnection::MaxCommandsWaiting + 1, 10000);
        // The link was reported once, on opening; commands left unanswered must not count as a
        // lost link.
        QCOMPARE(links.count(), 1);
    }
};

QTEST_MAIN(ServiceConnectionTest)
#include "tst_serviceconnection.moc"
