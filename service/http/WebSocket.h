#pragma once

#include "HttpServer.h"
#include "Sockets.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace quenvor::service {

/// One WebSocket after the HTTP server's upgrade: wslay does the frames, the socket is watched
/// from the event loop. The server hands it on once the handshake is done.
class WebSocket : public QObject {
    Q_OBJECT
public:
    /// Largest message a client may send; anything longer closes the connection.
    static constexpr qint64 MaxIncomingMessage = 4096;
    /// How long a close waits for the peer's own close before the connection is cut.
    static constexpr std::chrono::seconds CloseWait{5};
    /// Read from the client per wake-up at most; the rest waits for the loop's next turn, so
    /// that no client keeps the others (and the timers) waiting.
    static constexpr qsizetype ReadBytesPerWake = 16 * 1024;
    static constexpr int FramesPerWake = 64;
    /// Frames (answers to pings included) and bytes waiting to be written at most: a client
    /// past either sends or is sent more than it reads, and is closed with PolicyViolation.
    static constexpr qsizetype MaxQueuedFrames = 256;
    static constexpr qint64 MaxQueuedBytes = 1024 * 1024;
    static constexpr int ProtocolError = 1002;
    static constexpr int PolicyViolation = 1008;

    /// `release` is told once when the socket is finished with; the server closes it then.
    WebSocket(sockets::Handle socket, QByteArray alreadyRead, HttpRequest handshake,
              std::function<void()> release, QObject* parent = nullptr);
    ~WebSocket() override;

    /// The upgrade request: path and headers (names in lower case).
    [[nodiscard]] const HttpRequest& handshake() const { return handshake_; }
    /// Neither closed nor closing: a close that is only queued counts as closing.
    [[nodiscard]] bool isOpen() const { return state_ == State::Open; }
    /// Queued bytes not yet taken by the system.
    [[nodiscard]] qint64 backlog() const;

    void sendText(const QByteArray& text);
    /// Starts the closing handshake; closed() follows.
    void close(int code, const QString& reason);
    /// Cuts the connection at once; closed() follows.
    void abort();

signals:
    void textReceived(const QByteArray& text);
    /// Once, when the connection is over, whichever side ended it.
    void closed();

private:
    enum class State { Open, Closing, Closed };
    struct Wslay;
    friend struct Wslay;
    friend class HttpServer;

    /// The server is going and closes the socket itself.
    void serverGone();
    void readable();
    /// Closes with PolicyViolation once more waits to be written than a client may leave.
    void checkQueue();
    /// Our close went out without the peer's: waits for the peer to close.
    void linger();
    /// Reads and drops what comes, until the peer closes.
    void drain();
    /// Sends what wslay holds, then decides what the notifiers watch and whether it is over.
    void pump();
    void finish();

    sockets::Handle socket_;
    HttpRequest handshake_;
    std::function<void()> release_;
    std::unique_ptr<Wslay> wslay_;
    QSocketNotifier* readNotifier_ = nullptr;
    QSocketNotifier* writeNotifier_ = nullptr;
    QTimer closeTimer_;
    QTimer moreTimer_;    ///< for frames read but left for the next turn
    QByteArray input_;    ///< read from the socket, not yet given to wslay
    quint64 cleared_ = 0; ///< bytes of the current frame checked and not yet given to wslay
    qsizetype readThisWake_ = 0;
    int framesThisWake_ = 0;
    bool malformed_ = false; ///< a frame header that wslay would close on without a code
    State state_ = State::Open;
    bool inWslay_ = false;
    bool draining_ = false;
};

} // namespace quenvor::service
