#include "WebSocket.h"

#include <QSocketNotifier>

#include <wslay/wslay.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenvor::service {

namespace {

enum class Header { Incomplete, Malformed, Complete };

/// Reads a client's frame header; `frameSize` is then the header and payload together.
/// wslay refuses the malformed ones too, but with a close that carries no code.
Header readHeader(const QByteArray& bytes, quint64& frameSize)
{
    if (bytes.size() < 2)
        return Header::Incomplete;
    const auto first = quint8(bytes[0]);
    const auto second = quint8(bytes[1]);
    const bool control = (first & 0x08) != 0;
    const bool final = (first & 0x80) != 0;
    const quint8 opcode = first & 0x0f;
    const quint8 shortLength = second & 0x7f;
    // Control frames are never fragmented, carry at most 125 bytes, and a close carries a
    // two-byte code or nothing.
    if (control && (!final || shortLength > 125 || (opcode == 0x8 && shortLength == 1)))
        return Header::Malformed;
    const qsizetype lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
    const qsizetype headerSize = 2 + lengthBytes + ((second & 0x80) != 0 ? 4 : 0);
    if (bytes.size() < headerSize)
        return Header::Incomplete;
    quint64 length = shortLength;
    if (lengthBytes > 0) {
        length = 0;
        for (qsizetype i = 0; i < lengthBytes; ++i)
            length = (length << 8) | quint8(bytes[2 + i]);
        // The shortest form only, and no 64-bit length with its top bit set.
        if ((lengthBytes == 2 && length < 126) ||
            (lengthBytes == 8 && (length < 0x10000 || (length >> 63) != 0)))
            return Header::Malformed;
    }
    frameSize = quint64(headerSize) + length;
    return Header::Complete;
}

} // namespace

struct WebSocket::Wslay {
    /// A socket call's outcome as wslay's callbacks report it.
    static ssize_t result(wslay_event_context_ptr context, sockets::Io io, size_t count)
    {
        switch (io) {
        case sockets::Io::Done:
            return ssize_t(count);
        case sockets::Io::WouldBlock:
            return wouldBlock(context);
        case sockets::Io::Closed:
        case sockets::Io::Failed:
            break;
        }
        wslay_event_set_error(context, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }

    static ssize_t wouldBlock(wslay_event_context_ptr context)
    {
        wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }

    /// Gives wslay whole checked frames only, and no more bytes or frames per wake-up than
    /// allowed; a wake-up's budget spent reads as "nothing there yet".
    static ssize_t receive(wslay_event_context_ptr context, uint8_t* buffer, size_t size, int,
                           void* data)
    {
        auto* self = static_cast<WebSocket*>(data);
        while (true) {
            if (self->cleared_ == 0 && !self->malformed_) {
                quint64 frameSize = 0;
                switch (readHeader(self->input_, frameSize)) {
                case Header::Malformed:
                    self->malformed_ = true;
                    return wouldBlock(context);
                case Header::Complete:
                    if (self->framesThisWake_ >= FramesPerWake)
                        return wouldBlock(context);
                    ++self->framesThisWake_;
                    self->cleared_ = frameSize;
                    break;
                case Header::Incomplete:
                    break;
                }
            }
            if (self->cleared_ > 0 && !self->input_.isEmpty()) {
                const size_t count =
                    size_t(std::min({quint64(size), self->cleared_, quint64(self->input_.size())}));
                std::memcpy(buffer, self->input_.constData(), count);
                self->input_.remove(0, qsizetype(count));
                self->cleared_ -= count;
                return ssize_t(count);
            }
            if (self->malformed_ || self->readThisWake_ >= ReadBytesPerWake)
                return wouldBlock(context);
            // Here input_ is empty or holds part of a header: it never grows past one read.
            char chunk[4096];
            const size_t room =
                std::min(sizeof chunk, size_t(ReadBytesPerWake - self->readThisWake_));
            size_t count = 0;
            const sockets::Io io = sockets::receive(self->socket_, chunk, room, count);
            if (io != sockets::Io::Done)
                return result(context, io, 0);
            self->readThisWake_ += qsizetype(count);
            self->input_.append(chunk, qsizetype(count));
        }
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
    : QObject(parent), socket_(socket), handshake_(std::move(handshake)),
      release_(std::move(release)), wslay_(std::make_unique<Wslay>()),
      input_(std::move(alreadyRead))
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
    moreTimer_.setSingleShot(true);
    connect(&moreTimer_, &QTimer::timeout, this, &WebSocket::readable);
    // A client may have sent its first message along with the handshake.
    if (!input_.isEmpty())
        moreTimer_.start(0);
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
    checkQueue();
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

void WebSocket::checkQueue()
{
    if (state_ != State::Open)
        return;
    if (qsizetype(wslay_event_get_queued_msg_count(wslay_->context)) > MaxQueuedFrames ||
        backlog() > MaxQueuedBytes)
        close(PolicyViolation, QStringLiteral("sent or sent to faster than it reads"));
}

void WebSocket::readable()
{
    if (state_ == State::Closed)
        return;
    readThisWake_ = 0;
    framesThisWake_ = 0;
    if (draining_) {
        drain();
        return;
    }
    inWslay_ = true;
    const int result = wslay_event_recv(wslay_->context);
    inWslay_ = false;
    if (state_ == State::Closed)
        return; // a receiver of textReceived cut it
    if (result != 0) {
        // The socket failed or the peer went: whatever wslay queued goes if it can.
        wslay_event_send(wslay_->context);
        linger();
        return;
    }
    if (malformed_ && wslay_event_get_read_enabled(wslay_->context)) {
        wslay_event_shutdown_read(wslay_->context);
        wslay_event_queue_close(wslay_->context, ProtocolError, nullptr, 0);
    }
    checkQueue();
    // Frames already read but past this turn's budget: the socket may not wake us for them.
    if (framesThisWake_ >= FramesPerWake && !input_.isEmpty())
        moreTimer_.start(0);
    pump();
}

void WebSocket::linger()
{
    // Whatever the client sent after our close is read and dropped until it closes too:
    // closing on unread bytes would reset the connection, and the close frame could be lost.
    state_ = State::Closing;
    draining_ = true;
    moreTimer_.stop();
    writeNotifier_->setEnabled(false);
    readNotifier_->setEnabled(true);
    if (!closeTimer_.isActive())
        closeTimer_.start(CloseWait);
    drain();
}

void WebSocket::drain()
{
    char scratch[4096];
    for (qsizetype read = 0; read < ReadBytesPerWake; read += qsizetype(sizeof scratch)) {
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
    if (state_ == State::Closed || draining_)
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
    // wslay stops reading once it queued a close itself (the peer's answered, or an error):
    // nothing more goes out after it.
    if (!reading) {
        state_ = State::Closing;
        // A peer that never reads our close is cut all the same.
        if (!closeTimer_.isActive())
            closeTimer_.start(CloseWait);
    }
    if (!reading && !writing) {
        // Both closes went: the server closes the connection first (RFC 6455, 7.1.1).
        if (wslay_event_get_close_received(wslay_->context))
            abort();
        else
            linger();
        return;
    }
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
    moreTimer_.stop();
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
