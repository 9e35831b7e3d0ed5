/*
 * Wraps the Unix socket calls so that callers see an Io result and a byte count instead of errno.
 * Reads and writes pass MSG_DONTWAIT, so they return at once even on a blocking socket; only
 * waitReadable waits. The leading :: picks the system call, which the functions of the same name
 * here would otherwise hide.
 */
#include "Sockets.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace quenvor::service::sockets {

namespace {

// Must run straight after the failed call, before anything else can overwrite errno. An
// interrupted call counts as WouldBlock: nothing was moved, and the caller may try again.
Io failure()
{
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return Io::WouldBlock;
    if (errno == ECONNRESET || errno == EPIPE)
        return Io::Closed;
    return Io::Failed;
}

} // namespace

Io receive(Handle socket, char* buffer, std::size_t size, std::size_t& count)
{
    count = 0;
    const ssize_t got = ::recv(int(socket), buffer, size, MSG_DONTWAIT);
    if (got < 0)
        return failure();
    // Zero means the peer ended its stream. A read of size 0 would also return zero, so the size
    // must be above it.
    if (got == 0)
        return Io::Closed;
    count = std::size_t(got);
    return Io::Done;
}

Io send(Handle socket, const char* data, std::size_t size, std::size_t& count)
{
    count = 0;
    // No SIGPIPE for a client that went away: that is an error like any other.
    const ssize_t sent = ::send(int(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0)
        return failure();
    // May be less than size: of 10000 bytes the system may take 4000, and the caller still has to
    // send the other 6000.
    count = std::size_t(sent);
    return Io::Done;
}

bool peerHasClosed(Handle socket)
{
    char byte = 0;
    // MSG_PEEK leaves the byte in place for the next receive. While one is waiting the result is
    // 1, so a peer that sent data and then closed is not yet reported as closed.
    const ssize_t got = ::recv(int(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void shutdown(Handle socket)
{
    ::shutdown(int(socket), SHUT_RDWR);
}

void shutdownSending(Handle socket)
{
    ::shutdown(int(socket), SHUT_WR);
}

void close(Handle socket)
{
    ::close(int(socket));
}

Handle duplicate(Handle socket)
{
    // The copy is close-on-exec from the start, so a child program does not inherit it. Each
    // handle needs its own close, and the connection lasts until the last one is closed.
    return Handle(::fcntl(int(socket), F_DUPFD_CLOEXEC, 0));
}

bool waitReadable(const QList<Handle>& sockets, int milliseconds)
{
    std::vector<pollfd> polled;
    for (const Handle socket : sockets)
        polled.push_back(pollfd{int(socket), POLLIN, 0});
    // A timeout (0) and an error (-1) both give false. A hang-up or socket error counts as
    // readable, since poll reports these unasked.
    return ::poll(polled.data(), nfds_t(polled.size()), milliseconds) > 0;
}

QByteArray socketAddress(const QHostAddress& address, quint16 port)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        sockaddr_in6 ours{};
        ours.sin6_family = AF_INET6;
        ours.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&ours.sin6_addr, &bytes, sizeof ours.sin6_addr);
        return QByteArray(reinterpret_cast<const char*>(&ours), sizeof ours);
    }
    sockaddr_in ours{};
    ours.sin_family = AF_INET;
    ours.sin_port = htons(port);
    // toIPv4Address gives a number in host order, so it needs htonl; the IPv6 bytes above are in
    // network order already.
    ours.sin_addr.s_addr = htonl(address.toIPv4Address());
    return QByteArray(reinterpret_cast<const char*>(&ours), sizeof ours);
}

quint64 raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // The new value is taken over only on success: with 1024 soft and 4096 hard the result is
        // 4096, or 1024 if the system refuses.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : quint64(limit.rlim_cur);
}

quint64 descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return quint64(limit.rlim_cur);
}

} // namespace quenvor::service::sockets
