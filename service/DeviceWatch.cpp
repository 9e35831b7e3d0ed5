#include "DeviceWatch.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace quenvor::service {

DeviceWatch::DeviceWatch(QObject* parent) : QObject(parent)
{
    // inotify on Linux: a directory entry that appears, goes or is replaced (a symlink moved
    // over another) wakes us, with no polling.
    const auto changed = [this] {
        rearm();
        emit this->changed();
    };
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, changed);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, changed);
}

void DeviceWatch::setPath(const QString& path)
{
    path_ = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
    rearm();
}

void DeviceWatch::setWaiting(bool waiting)
{
    waiting_ = waiting;
    rearm();
}

void DeviceWatch::rearm()
{
    QStringList wanted;
    if (waiting_ && !path_.isEmpty()) {
        // The nearest directory that exists: /dev/serial/by-id goes away with its last device.
        QDir dir = QFileInfo(path_).dir();
        while (!dir.exists() && !dir.isRoot())
            dir.setPath(QFileInfo(dir.absolutePath()).path());
        wanted << dir.absolutePath();
        // A symlink's target may live elsewhere (/dev/ttyUSB0 behind a by-id name).
        const QFileInfo info(path_);
        if (info.isSymLink()) {
            const QDir target = QFileInfo(info.symLinkTarget()).dir();
            if (target.exists())
                wanted << target.absolutePath();
        }
        wanted.removeDuplicates();
    }
    const QStringList now = watcher_.directories();
    for (const QString& path : now) {
        if (!wanted.contains(path))
            watcher_.removePath(path);
    }
    for (const QString& path : std::as_const(wanted)) {
        if (!now.contains(path))
            watcher_.addPath(path);
    }
}

} // namespace quenvor::service
