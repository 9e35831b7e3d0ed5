#pragma once

#include "RemoteBoard.h"

#include <QByteArray>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QJsonObject;

namespace quenvor {

/// A board of quenvord, driven through its HTTP API: commands go out as requests, and the
/// board's state is read every PollInterval, so that changes made by others show too.
class ServiceConnection : public RemoteBoard {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds PollInterval{500};
    /// An answer larger than this is not the service's: it is cut off and reported.
    static constexpr qint64 MaxAnswerBytes = 256 * 1024;
    /// Commands waiting for their answers; a click beyond them is refused, not queued.
    static constexpr int MaxCommandsWaiting = 16;

    /// `board` empty: the service's first board.
    ServiceConnection(const QUrl& service, const QString& board, const QByteArray& token,
                      QObject* parent = nullptr);
    ~ServiceConnection() override;

    void start() override;
    void switchRelay(RelayNumber n, bool on) override;
    void switchAll(bool on) override;
    [[nodiscard]] QString description() const override;

    [[nodiscard]] int commandsWaiting() const { return commandsWaiting_; }

private:
    [[nodiscard]] QUrl apiUrl(const QString& path) const;
    QNetworkReply* send(const QByteArray& method, const QString& path, const QByteArray& body,
                        std::chrono::milliseconds timeout);
    void poll();
    /// `relay` 0: a command for every relay, answered with the board.
    void sendCommand(const QString& path, const QByteArray& method, const QByteArray& body,
                     RelayNumber relay);
    /// `relaysCurrent` false: keep the relays shown, the answer may be older than a command's.
    void takeBoard(const QJsonObject& board, bool relaysCurrent);
    void setLink(bool open, const QString& reason);
    /// Why a reply failed, or nothing when it brought a JSON object.
    [[nodiscard]] std::optional<QString> problemOf(QNetworkReply* reply, QJsonObject& object);

    QUrl service_;
    QString board_;
    QByteArray token_;
    QNetworkAccessManager* network_;
    QTimer pollTimer_;
    bool pollWaiting_ = false;
    int commandsWaiting_ = 0;
    // Command answers taken so far; a read sent before the latest one may be older than it.
    int changes_ = 0;
    QList<bool> relays_;
    std::optional<std::pair<bool, QString>> link_;
};

} // namespace quenvor
