#include "WebSocket.h"

#include <QSocketNotifier>

#include <wslay/wslay.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenvor::service {

struct WebSocket::Wslay {
    /// A socket call's outcome as wslay's callbacks report it.
    static ssize_t result(wslay_event_context_ptr context, sockets::Io io, size_t count)
    {
        switch (io) {
        case sockets::Io::Done:
            return ssize_t(count);
        case sockets::Io::WouldBlock:
            wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
            return -1;
        case sockets::Io::Closed:
        case sockets::Io::Failed:
            break;
        }
        wslay_event_set_error(context, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }

    static ssize_t receive(wslay_event_context_ptr context, uint8_t* buffer, size_t size, int,
                           void* data)
    {
        auto* self = static_cast<WebSocket*>(data);
        if (!self->alreadyRead_.isEmpty()) {
            const size_t count = std::min(size, size_t(self->alreadyRead_.size()));
            std::memcpy(buffer, self->alreadyRead_.constData(), count);
            self->alreadyRead_.remove(0, qsizetype(count));
            return ssize_t(count);
        }
        size_t count = 0;
        const sockets::Io io =
            sockets::receive(self->socket_, reinterpret_cast<char*>(buffer), size, count);
        return result(context, io, count);
    }

    static ssize_t send(wslay_event_context_ptr context, const uint8_t* bytes, size_t size, int,
                        void* data)
    {
        auto* self = static_cast<WebSocket*>(data);
        size_t count = 0;
        const sockets::Io io =
            sockets::send(self->socket_, reinterpret_cast<const char*>(bytes), size, count);
        return result(context, io, count);
    }

    static void message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* data)
    {
        auto* self = static_cast<WebSocket*>(data);
        if (arg->opcode == WSLAY_TEXT_FRAME && self->state_ == State::Open)
            emit self->textReceived(
                QByteArray(reinterpret_cast<const char*>(arg->msg), qsizetype(arg->msg_length)));
    }

    wslay_event_context_ptr context = nullptr;
};

WebSocket::WebSocket(sockets::Handle socket, QByteArray alreadyRead, HttpRequest handshake,
                     std::function<void()> release, QObject* parent)
    : QObject(parent), socket_(socket), alreadyRead_(std::move(alreadyRead)),
      handshake_(std::move(handshake)), release_(std::move(release)),
      wslay_(std::make_unique<Wslay>())
{
    static const wslay_event_callbacks callbacks{
        &Wslay::receive, &Wslay::send, nullptr, nullptr, nullptr, nullptr, &Wslay::message};
    if (wslay_event_context_server_init(&wslay_->context, &callbacks, this) != 0) {
        wslay_->context = nullptr;
        state_ = State::Closed;
        QTimer::singleShot(0, this, &WebSocket::finish);
        return;
    }
    wslay_event_config_set_max_recv_msg_length(wslay_->context, MaxIncomingMessage);
    readNotifier_ = new QSocketNotifier(socket_, QSocketNotifier::Read, this);
    writeNotifier_ = new QSocketNotifier(socket_, QSocketNotifier::Write, this);
    writeNotifier_->setEnabled(false);
    connect(readNotifier_, &QSocketNotifier::activated, this, &WebSocket::readable);
    connect(writeNotifier_, &QSocketNotifier::activated, this, &WebSocket::pump);
    closeTimer_.setSingleShot(true);
    connect(&closeTimer_, &QTimer::timeout, this, &WebSocket::abort);
    // A client may have sent its first message along with the handshake.
    if (!alreadyRead_.isEmpty())
        QTimer::singleShot(0, this, &WebSocket::readable);
}

WebSocket::~WebSocket()
{
    if (readNotifier_)
        readNotifier_->setEnabled(false);
    if (writeNotifier_)
        writeNotifier_->setEnabled(false);
    if (wslay_->context)
        wslay_event_context_free(wslay_->context);
    if (release_)
        release_();
}

qint64 WebSocket::backlog() const
{
    return wslay_->context ? qint64(wslay_event_get_queued_msg_length(wslay_->context)) : 0;
}

void WebSocket::sendText(const QByteArray& text)
{
    if (state_ != State::Open)
        return;
    wslay_event_msg message{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(text.constData()),
                            size_t(text.size())};
    // wslay copies the bytes.
    if (wslay_event_queue_msg(wslay_->context, &message) != 0) {
        abort();
        return;
    }
    if (!inWslay_)
        pump();
}

void WebSocket::close(int code, const QString& reason)
{
    if (state_ != State::Open)
        return;
    state_ = State::Closing;
    // A close frame's reason has room for 123 bytes.
    const QByteArray text = reason.toUtf8().left(123);
    wslay_event_queue_close(wslay_->context, uint16_t(code),
                            reinterpret_cast<const uint8_t*>(text.constData()),
                            size_t(text.size()));
    closeTimer_.start(CloseWait);
    if (!inWslay_)
        pump();
}

void WebSocket::abort()
{
    if (state_ == State::Closed)
        return;
    state_ = State::Closed;
    finish();
}

void WebSocket::readable()
{
    if (state_ == State::Closed)
        return;
    inWslay_ = true;
    if (draining_) {
        drain();
        return;
    }
    const int result = wslay_event_recv(wslay_->context);
    if (result != 0) {
        // A protocol error (a message too long, say) queues a close frame that says why.
        wslay_event_send(wslay_->context);
        inWslay_ = false;
        linger();
        return;
    }
    inWslay_ = false;
    pump();
}

void WebSocket::linger()
{
    // Whatever the client sent after our close is read and dropped until it closes too:
    // closing on unread bytes would reset the connection, and the close frame could be lost.
    state_ = State::Closing;
    draining_ = true;
    writeNotifier_->setEnabled(false);
    readNotifier_->setEnabled(true);
    if (!closeTimer_.isActive())
        closeTimer_.start(CloseWait);
    drain();
}

void WebSocket::drain()
{
    char scratch[4096];
    while (true) {
        size_t count = 0;
        switch (sockets::receive(socket_, scratch, sizeof scratch, count)) {
        case sockets::Io::Done:
            continue;
        case sockets::Io::WouldBlock:
            return;
        case sockets::Io::Closed:
        case sockets::Io::Failed:
            abort();
            return;
        }
    }
}

void WebSocket::pump()
{
    if (state_ == State::Closed)
        return;
    inWslay_ = true;
    const int result = wslay_event_send(wslay_->context);
    inWslay_ = false;
    if (result != 0) {
        abort();
        return;
    }
    const bool reading = wslay_event_want_read(wslay_->context);
    const bool writing = wslay_event_want_write(wslay_->context);
    if (!reading && !writing) {
        linger();
        return;
    }
    if (wslay_event_get_close_received(wslay_->context))
        state_ = State::Closing;
    readNotifier_->setEnabled(reading);
    writeNotifier_->setEnabled(writing);
}

void WebSocket::serverGone()
{
    release_ = nullptr;
    if (state_ == State::Closed)
        return;
    state_ = State::Closed;
    finish();
}

void WebSocket::finish()
{
    closeTimer_.stop();
    if (readNotifier_)
        readNotifier_->setEnabled(false);
    if (writeNotifier_)
        writeNotifier_->setEnabled(false);
    if (release_) {
        // The server closes the socket; nothing of ours may touch it afterwards.
        std::exchange(release_, nullptr)();
    }
    emit closed();
}

} // namespace quenvor::service
