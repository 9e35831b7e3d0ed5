// Drives an upgraded events socket with whatever a client may send: frames of every kind,
// malformed, fragmented, too long, in one piece with the handshake or after it. Whatever comes,
// the socket ends once (closed() exactly once, the socket released once), what it queues stays
// within its bounds, and a text message handed on is never longer than a client may send.
//
// Input: the first byte says how many of the following bytes arrived with the handshake; the
// rest comes through the socket, after which the client closes its side and reads all it is
// sent.
#include "HttpServer.h"
#include "WebSocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <algorithm>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

using namespace quenvor::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_websocket_frames";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    if (size == 0)
        return 0;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    const size_t early = std::min<size_t>(data[0], size - 1);
    const QByteArray alreadyRead(reinterpret_cast<const char*>(data + 1), qsizetype(early));
    const char* rest = reinterpret_cast<const char*>(data + 1 + early);
    const size_t restSize = size - 1 - early;
    // Inputs are small: the whole rest fits in the pair's buffer.
    if (restSize > 0 && ::send(pair[1], rest, restSize, MSG_NOSIGNAL) != ssize_t(restSize)) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::shutdown(pair[1], SHUT_WR);

    int released = 0;
    int closed = 0;
    auto* socket = new WebSocket(pair[0], alreadyRead, HttpRequest{}, [&] { ++released; });
    QObject::connect(socket, &WebSocket::closed, [&] { ++closed; });
    QObject::connect(socket, &WebSocket::textReceived, [&](const QByteArray& text) {
        if (text.size() > WebSocket::MaxIncomingMessage)
            std::abort();
        // Answered, so that sends and closes cross the reads.
        socket->sendText(text);
        if (text.startsWith('c'))
            socket->close(4401, QStringLiteral("closed by the fuzzer"));
    });
    const QDeadlineTimer deadline(2000);
    while (closed == 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The client reads what it is sent, so that closes can go out.
        char sink[65536];
        while (::recv(pair[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (socket->backlog() > WebSocket::MaxQueuedBytes + WebSocket::MaxIncomingMessage)
            std::abort();
    }
    // The client closed its side: the socket must have seen the end by now.
    if (closed != 1 || released != 1)
        std::abort();
    socket->abort();
    delete socket;
    if (closed != 1 || released != 1)
        std::abort();
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
