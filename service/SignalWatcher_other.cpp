#include "SignalWatcher.h"

#include <QSocketNotifier>

namespace quenvor::service {

// Without signalfd the service is stopped by its service manager ending the process; a reload
// is a restart.
void SignalWatcher::blockEarly() {}

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {}

SignalWatcher::~SignalWatcher() = default;

bool SignalWatcher::watch(QString&)
{
    return true;
}

void SignalWatcher::readSignals() {}

} // namespace quenvor::service
