#include "PduLineServer.h"

#include "Sockets.h"

#include <QTcpSocket>
#include <QTimer>

namespace quenvor::service {

struct PduLineServer::Client {
    // The socket and its timers (its children) are deleted later: a client ends in their signals.
    QTcpSocket* socket = nullptr;
    QTimer* pause = nullptr;
    QTimer* timeout = nullptr;
    QByteArray line;
    bool taken = false; ///< the line was read; what comes after it is dropped
    bool answered = false;
    quint64 waiting = 0; ///< the save its answer waits for
};

PduLineServer::PduLineServer(Allows allows, CarryOut carryOut, QObject* parent)
    : QObject(parent), allows_(std::move(allows)), carryOut_(std::move(carryOut))
{
    server_.setMaxPendingConnections(MaxConnections);
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, &PduLineServer::accept);
}

PduLineServer::~PduLineServer()
{
    server_.close();
    // What waits for a save is not known to have been carried out.
    while (!clients_.empty()) {
        Client& client = *clients_.front();
        if (client.taken && client.waiting != 0)
            answer(client, false);
        drop(client);
    }
}

bool PduLineServer::listen(const ListenAddress& address, QString& error)
{
    if (server_.listen(address.address, address.port))
        return true;
    error = QStringLiteral("cannot listen on %1:%2: %3")
                .arg(address.address.toString())
                .arg(address.port)
                .arg(server_.errorString());
    return false;
}

void PduLineServer::stop()
{
    stopping_ = true;
    server_.close();
    std::vector<Client*> idle;
    for (const auto& client : clients_) {
        if (!client->taken)
            idle.push_back(client.get());
    }
    for (Client* client : idle)
        drop(*client);
}

QString PduLineServer::url() const
{
    const QHostAddress address = server_.serverAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("tcp://%1:%2").arg(host).arg(server_.serverPort());
}

void PduLineServer::accept()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        if (int(clients_.size()) >= MaxConnections || !allows_(socket->peerAddress())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto client = std::make_unique<Client>();
        Client& c = *client;
        c.socket = socket;
        // Qt reads no further than this into its buffer: a flood waits in the kernel.
        socket->setReadBufferSize(PduRequest::MaxLineBytes + 1);
        c.pause = new QTimer(socket);
        c.pause->setSingleShot(true);
        c.pause->setInterval(LinePause);
        c.timeout = new QTimer(socket);
        c.timeout->setSingleShot(true);
        c.timeout->setInterval(LineTimeout);
        connect(socket, &QTcpSocket::readyRead, this, [this, &c] { read(c, false); });
        connect(socket, &QTcpSocket::readChannelFinished, this, [this, &c] { read(c, true); });
        connect(socket, &QTcpSocket::disconnected, this, [this, &c] {
            if (!c.taken || c.waiting == 0)
                drop(c);
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [&c] {
            if (c.answered && c.socket->bytesToWrite() == 0)
                sockets::shutdownSending(c.socket->socketDescriptor());
        });
        connect(c.pause, &QTimer::timeout, this, [this, &c] { take(c); });
        connect(c.timeout, &QTimer::timeout, this, [this, &c] { drop(c); });
        c.timeout->start();
        clients_.push_back(std::move(client));
        read(c, false);
    }
}

void PduLineServer::read(Client& client, bool ended)
{
    if (client.taken) {
        // Read and dropped, a wake-up's worth at a time, until the client closes or the time-out.
        client.socket->skip(PduRequest::MaxLineBytes + 1);
        if (ended && client.answered)
            drop(client);
        return;
    }
    // At most one line and a byte per wake-up.
    client.line += client.socket->read(PduRequest::MaxLineBytes + 1 - client.line.size());
    const qsizetype end = client.line.indexOf('\n');
    if (end >= 0) {
        client.line.truncate(end + 1);
        take(client);
    } else if (client.line.size() > PduRequest::MaxLineBytes) {
        client.taken = true;
        answer(client, false);
    } else if (ended) {
        take(client);
    } else if (!client.line.isEmpty()) {
        client.pause->start();
    }
}

void PduLineServer::take(Client& client)
{
    if (client.taken || stopping_)
        return;
    client.taken = true;
    client.pause->stop();
    if (client.line.trimmed().isEmpty()) {
        drop(client);
        return;
    }
    const std::optional<PduRequest> request = parsePduLine(client.line);
    // Status is the HTTP front's; pdudaemon's line protocol has no answer for it.
    if (!request || request->command == PduCommand::Status) {
        answer(client, false);
        return;
    }
    const PduFront::Result result = carryOut_(*request, client.socket->peerAddress());
    if (result.accepted && result.sequence != 0) {
        client.waiting = result.sequence;
        return;
    }
    answer(client, result.accepted);
}

void PduLineServer::release(quint64 upTo, bool saved)
{
    // A snapshot: answering may drop clients.
    std::vector<Client*> due;
    for (const auto& client : clients_) {
        if (client->taken && client->waiting != 0 && client->waiting <= upTo)
            due.push_back(client.get());
    }
    for (Client* client : due)
        answer(*client, saved);
}

void PduLineServer::answer(Client& client, bool ack)
{
    client.waiting = 0;
    client.pause->stop();
    if (client.socket->state() != QAbstractSocket::ConnectedState) {
        drop(client);
        return;
    }
    // Once written, our side ends; the client's end closes the connection, and one that never
    // reads or never closes is cut by the time-out.
    client.answered = true;
    client.socket->write(ack ? "ack\n" : "nack\n");
    client.timeout->start();
}

void PduLineServer::drop(Client& client)
{
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->get() != &client)
            continue;
        QTcpSocket* socket = client.socket;
        client.pause->stop();
        client.timeout->stop();
        client.pause->disconnect(this);
        client.timeout->disconnect(this);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        clients_.erase(it);
        return;
    }
}

} // namespace quenvor::service
