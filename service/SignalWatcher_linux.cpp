/*
 * Turns blocked signals into reads on a descriptor: blockEarly() masks them, watch() opens a
 * signalfd with a notifier, and the event loop then runs readSignals(), which emits the Qt
 * signals. The mask must come first, since an unblocked signal takes its default action instead of
 * waiting to be read.
 */
#include "SignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quenvor::service {

namespace {

sigset_t handledSignals()
{
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    return handled;
}

} // namespace

void SignalWatcher::blockEarly()
{
    // Blocked before any thread exists, so that every thread inherits the mask and the signals
    // arrive only as reads on the descriptor.
    const sigset_t handled = handledSignals();
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
}

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {}

SignalWatcher::~SignalWatcher()
{
    // The notifier goes first, so that the event loop never polls a closed descriptor.
    notifier_.reset();
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

bool SignalWatcher::watch(QString& error)
{
    const sigset_t handled = handledSignals();
    descriptor_ = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor_ < 0) {
        error = QStringLiteral("cannot watch for signals: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    notifier_ = std::make_unique<QSocketNotifier>(descriptor_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalWatcher::readSignals);
    return true;
}

void SignalWatcher::readSignals()
{
    signalfd_siginfo info{};
    // Drains the descriptor; as it is non-blocking, a read with nothing pending fails and ends the
    // loop instead of holding the event loop.
    while (::read(descriptor_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGHUP)
            emit reloadRequested();
        else
            emit stopRequested();
    }
}

} // namespace quenvor::service
