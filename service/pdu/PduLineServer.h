#pragma once

#include "Config.h"
#include "PduFront.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <list>
#include <memory>

class QTcpSocket;
class QTimer;

namespace quenvor::service {

/// pdudaemon's TCP listener: one line per connection, "PDU PORT on|off|reboot [DELAY]",
/// answered "ack" once the change is saved or "nack", and then closed. A line ends at its
/// newline, at the client's end of sending, or when the client pauses (pdudaemon's own client
/// sends none and waits for the answer).
class PduLineServer : public QObject {
    Q_OBJECT
public:
    /// Connections open at once; one more is closed at once.
    static constexpr int MaxConnections = 64;
    /// A line without its end is taken once nothing more comes for this long.
    static constexpr std::chrono::milliseconds LinePause{200};
    /// A connection that has not sent its line by then is closed.
    static constexpr std::chrono::seconds LineTimeout{10};

    using Allows = std::function<bool(const QHostAddress&)>;
    using CarryOut = std::function<PduFront::Result(const PduRequest&, const QHostAddress&)>;

    PduLineServer(Allows allows, CarryOut carryOut, QObject* parent = nullptr);
    ~PduLineServer() override;

    [[nodiscard]] bool listen(const ListenAddress& address, QString& error);
    /// "tcp://ADDRESS:PORT" as bound.
    [[nodiscard]] QString url() const;
    /// Answers the lines whose change is saved up to `upTo`: "ack", or "nack" when the save
    /// failed.
    void release(quint64 upTo, bool saved);
    /// Takes no more connections nor lines; those waiting for a save still get their answer.
    void stop();
    [[nodiscard]] int openConnections() const { return int(clients_.size()); }

private:
    struct Client;
    void accept();
    /// `ended`: the client sends no more.
    void read(Client& client, bool ended);
    void take(Client& client);
    void answer(Client& client, bool ack);
    void drop(Client& client);

    Allows allows_;
    CarryOut carryOut_;
    QTcpServer server_;
    std::list<std::unique_ptr<Client>> clients_;
    bool stopping_ = false;
};

} // namespace quenvor::service
