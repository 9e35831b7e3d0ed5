/*
 * The Winsock counterpart of the same socket functions, with errors mapped to the same Io results.
 * Winsock must be started before the socket calls here are used. There is no per-call flag for not
 * waiting, so receive, send and peerHasClosed return at once only if the socket itself is
 * non-blocking.
 */
#include "Sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

namespace quenvor::service::sockets {

namespace {

Io failure()
{
    // Winsock keeps its error apart from errno, so it is fetched here, before another call can
    // replace it.
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR)
        return Io::WouldBlock;
    if (error == WSAECONNRESET || error == WSAECONNABORTED)
        return Io::Closed;
    return Io::Failed;
}

} // namespace

// The sockets are non-blocking already: libmicrohttpd makes them so.
Io receive(Handle socket, char* buffer, std::size_t size, std::size_t& count)
{
    // Cleared first, so that a caller reads 0 bytes for every result other than Done.
    count = 0;
    const int got = ::recv(SOCKET(socket), buffer, int(size), 0);
    if (got == SOCKET_ERROR)
        return failure();
    if (got == 0)
        return Io::Closed;
    count = std::size_t(got);
    return Io::Done;
}

Io send(Handle socket, const char* data, std::size_t size, std::size_t& count)
{
    count = 0;
    const int sent = ::send(SOCKET(socket), data, int(size), 0);
    if (sent == SOCKET_ERROR)
        return failure();
    // A partial write is still Done; the caller keeps what lies beyond count and sends it later.
    count = std::size_t(sent);
    return Io::Done;
}

bool peerHasClosed(Handle socket)
{
    char byte = 0;
    const int got = ::recv(SOCKET(socket), &byte, 1, MSG_PEEK);
    // The peeked byte stays queued. Waiting data gives false, as does WSAEWOULDBLOCK, which means
    // an open but quiet connection; other errors count as closed.
    return got == 0 || (got == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

void shutdown(Handle socket)
{
    ::shutdown(SOCKET(socket), SD_BOTH);
}

void shutdownSending(Handle socket)
{
    ::shutdown(SOCKET(socket), SD_SEND);
}

// A SOCKET is not a C runtime file descriptor, so it takes closesocket.
void close(Handle socket)
{
    ::closesocket(SOCKET(socket));
}

Handle duplicate(Handle)
{
    // The library keeps the connection here, as it does for TLS.
    return -1;
}

bool waitReadable(const QList<Handle>& sockets, int milliseconds)
{
    std::vector<WSAPOLLFD> polled;
    for (const Handle socket : sockets)
        polled.push_back(WSAPOLLFD{SOCKET(socket), POLLRDNORM, 0});
    // The result is the number of sockets with an event; SOCKET_ERROR is negative, so a failure
    // reads as false, just like a timeout.
    return ::WSAPoll(polled.data(), ULONG(polled.size()), milliseconds) > 0;
}

// Windows has no per-process descriptor limit of that kind; libmicrohttpd's own cap applies.
QByteArray socketAddress(const QHostAddress& address, quint16 port)
{
    // The length of the returned array tells the two forms apart; an address that is not IPv6
    // takes the IPv4 one.
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        sockaddr_in6 ours{};
        ours.sin6_family = AF_INET6;
        ours.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&ours.sin6_addr, &bytes, sizeof ours.sin6_addr);
        return QByteArray(reinterpret_cast<const char*>(&ours), sizeof ours);
    }
    sockaddr_in ours{};
    // The braces above zero the fields not set here. Port 8080 (0x1F90) is stored as the bytes 1F
    // 90.
    ours.sin_family = AF_INET;
    ours.sin_port = htons(port);
    ours.sin_addr.s_addr = htonl(address.toIPv4Address());
    return QByteArray(reinterpret_cast<const char*>(&ours), sizeof ours);
}

// Changes nothing; 0 tells the caller that there is no figure to plan with.
quint64 raiseDescriptorLimit()
{
    return 0;
}

quint64 descriptorLimit()
{
    return 0;
}

} // namespace quenvor::service::sockets
