#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QtGlobal>

#include <cstddef>

namespace quenvor::service::sockets {

/// A socket as the system names it (an int on Unix, a SOCKET on Windows).
using Handle = qintptr;

enum class Io { Done, WouldBlock, Closed, Failed };

/// Reads what is there without waiting; `count` is set to the bytes read.
[[nodiscard]] Io receive(Handle socket, char* buffer, std::size_t size, std::size_t& count);
/// Writes what fits without waiting; `count` is set to the bytes written.
[[nodiscard]] Io send(Handle socket, const char* data, std::size_t size, std::size_t& count);
/// Whether the peer has closed its side and sent nothing more that waits to be read.
[[nodiscard]] bool peerHasClosed(Handle socket);
/// Ends both directions, so that whoever owns the socket sees it close on its next read.
void shutdown(Handle socket);
/// Ends the sending direction only: the peer reads what was sent, then its end; what it still
/// sends can be read and dropped, so that the close is not a reset that loses the answer.
void shutdownSending(Handle socket);
/// Closes a socket this program owns.
void close(Handle socket);
/// A second handle to the same connection, or -1 where it cannot be had.
[[nodiscard]] Handle duplicate(Handle socket);
/// Waits up to `milliseconds` for any of `sockets` to be readable; false when none became so.
bool waitReadable(const QList<Handle>& sockets, int milliseconds);

/// The system's socket address (sockaddr_in or sockaddr_in6) for an address and port.
[[nodiscard]] QByteArray socketAddress(const QHostAddress& address, quint16 port);

/// Raises the soft limit on open descriptors to the hard one; returns the limit now in force
/// (0 where there is none to speak of).
quint64 raiseDescriptorLimit();
/// The soft limit on open descriptors (0 where there is none to speak of).
[[nodiscard]] quint64 descriptorLimit();

} // namespace quenvor::service::sockets
