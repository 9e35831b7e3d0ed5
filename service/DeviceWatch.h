#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

namespace quenvor::service {

/// Wakes a line that waits for its device: a watch on the directory the device's node appears
/// in (and on its symlink's target), held only while the line is not open. /dev and /dev/pts
/// change with every terminal anyone opens, and an open line would wake for each.
class DeviceWatch final : public QObject {
    Q_OBJECT
public:
    explicit DeviceWatch(QObject* parent = nullptr);

    /// The node to wait for; empty watches nothing.
    void setPath(const QString& path);
    /// Watches while `waiting`, not otherwise.
    void setWaiting(bool waiting);

signals:
    /// Something changed where the device would appear.
    void changed();

private:
    void rearm();

    QString path_;
    bool waiting_ = true;
    QFileSystemWatcher watcher_;
};

} // namespace quenvor::service
