#pragma once

#include <QCoreApplication>

namespace quenvor::service {

/// The application whose every event (a signal's read, a socket, a timer, a queued call) passes
/// one exception boundary: what escapes a handler is logged and the service stays up.
class ServiceApplication : public QCoreApplication {
    Q_OBJECT
public:
    ServiceApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace quenvor::service
