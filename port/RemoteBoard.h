#pragma once

#include "RelayCommand.h"

#include <QList>
#include <QObject>
#include <QString>

namespace quenvor {

/// A board that another program holds and drives for the panel. The panel asks for a change;
/// the indicators follow only what the holder reports, so that nothing shows as done that was
/// not done.
class RemoteBoard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    /// Starts following the board.
    virtual void start() = 0;
    /// Asks for relay n on or off.
    virtual void switchRelay(RelayNumber n, bool on) = 0;
    /// Asks for every relay on or off.
    virtual void switchAll(bool on) = 0;
    /// Which board, held by whom, for people.
    [[nodiscard]] virtual QString description() const = 0;

signals:
    /// Every relay as the holder has it, relay 1 first.
    void relaysChanged(const QList<bool>& on);
    /// The holder's link to the board: open, or not and why. Told on every change.
    void linkChanged(bool open, const QString& reason);
    /// A change the holder did not make, and why.
    void commandRefused(const QString& reason);
};

} // namespace quenvor
