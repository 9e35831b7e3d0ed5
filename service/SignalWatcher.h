#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace quenvor::service {

/// SIGTERM, SIGINT and SIGHUP as Qt signals, handled in the event loop like any other event.
class SignalWatcher : public QObject {
    Q_OBJECT
public:
    /// Holds the signals back from every thread; call before any thread starts.
    static void blockEarly();

    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    /// Starts watching; false with `error` set when the system refuses.
    [[nodiscard]] bool watch(QString& error);

signals:
    void stopRequested();
    void reloadRequested();

private:
    void readSignals();

    int descriptor_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace quenvor::service
