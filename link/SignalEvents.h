#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace quenvor {

/// Turns signals into a call from the event loop, so that a program ends, reloads or replugs
/// the way its own code does: the one signal path of the panel, quenvorctl, quenvor-board and
/// quenvord. One at a time per process.
class SignalEvents : public QObject {
    Q_OBJECT
public:
    /// SIGINT, SIGTERM and SIGHUP (those the system has): a terminal's and a service manager's.
    [[nodiscard]] static QList<int> QuitSignals();

    /// Catches `watched` from now on, until destroyed.
    explicit SignalEvents(const QList<int>& watched = QuitSignals(), QObject* parent = nullptr);
    /// Catches the quit signals, and calls `onSignal` from the event loop when one comes.
    explicit SignalEvents(std::function<void(int)> onSignal, QObject* parent = nullptr);
    ~SignalEvents() override;

    /// Empty, or why the signals cannot be caught.
    [[nodiscard]] QString Problem() const { return problem_; }
    /// The first signal caught, or 0. Safe to ask outside the event loop too.
    [[nodiscard]] static int Caught();
    /// Ignores `signal` in the whole process (SIGPIPE, SIGXFSZ), so that the call that would
    /// raise it fails with an error the program handles instead.
    static void Ignore(int signal);

signals:
    /// Once per signal, in the order they came; a signal repeated before the loop ran is one.
    void caught(int signal);

private:
    struct Platform;
    std::unique_ptr<Platform> platform_;
    QString problem_;
};

} // namespace quenvor
