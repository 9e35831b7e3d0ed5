/*
 * Wraps Qt's event delivery in a try block, so that a throwing handler costs one event and not the
 * process.
 */
#include "ServiceApplication.h"

#include <QDebug>

#include <exception>

namespace quenvor::service {

ServiceApplication::ServiceApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}

bool ServiceApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (const std::exception& exception) {
        qCritical().noquote() << "a handler failed, the service goes on:" << exception.what();
    } catch (...) {
        qCritical().noquote() << "a handler failed, the service goes on";
    }
    // Reached only after an exception, when the receiver did not finish the event.
    return false;
}

} // namespace quenvor::service
