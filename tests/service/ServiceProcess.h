#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace quenvor::testing {

/// The built quenvord on a configuration, its log gathered as it comes.
class ServiceProcess {
public:
    /// `prepare` may set the environment or the child's limits before it starts.
    explicit ServiceProcess(const QString& configFile, const QStringList& extra = {},
                            const std::function<void(QProcess&)>& prepare = {})
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        if (prepare)
            prepare(process);
        QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                         [this] { log += process.readAllStandardError(); });
        process.start(QStringLiteral(QUENVORD_PATH),
                      QStringList{QStringLiteral("--config"), configFile} + extra);
    }

    ~ServiceProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    /// Waits for "listening on URL"; empty when the service ended or never said it.
    QString waitForUrl(int timeoutMs = 15000)
    {
        static const QRegularExpression listening(QStringLiteral("listening on (https?://\\S+)"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            const auto match = listening.match(QString::fromUtf8(log));
            if (match.hasMatch())
                return url = match.captured(1);
            if (process.state() == QProcess::NotRunning)
                return {};
            process.waitForReadyRead(100);
        }
        return {};
    }

    QProcess process;
    QByteArray log;
    QString url;
};

/// A finished HTTP exchange.
struct Exchange {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QString error;

    [[nodiscard]] QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

/// One request through QNetworkAccessManager, waited for on its finished() signal.
inline Exchange send(QNetworkAccessManager& manager, const QByteArray& method, const QUrl& url,
                     const QByteArray& body = {},
                     const QList<QPair<QByteArray, QByteArray>>& headers = {})
{
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(20000);
    Exchange exchange;
    exchange.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    exchange.body = reply->readAll();
    exchange.headers = reply->rawHeaderPairs();
    if (reply->error() != QNetworkReply::NoError && exchange.status == 0)
        exchange.error = reply->errorString();
    reply->deleteLater();
    return exchange;
}

} // namespace quenvor::testing
