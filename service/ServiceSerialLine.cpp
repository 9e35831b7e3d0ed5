#include "ServiceSerialLine.h"

#include "SerialLine.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>

namespace quenvor::service {

ServiceSerialLine::ServiceSerialLine(QObject* parent) : Line(parent)
{
    // inotify on Linux: a directory entry that appears, goes or is replaced (a symlink moved
    // over another) wakes us, with no polling.
    const auto changed = [this] {
        rearm();
        if (!line_)
            emit deviceMayBeBack();
    };
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, changed);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, changed);
}

ServiceSerialLine::~ServiceSerialLine()
{
    close();
}

void ServiceSerialLine::setFraming(std::uint32_t baud, char parity)
{
    baud_ = baud;
    parity_ = parity;
}

bool ServiceSerialLine::open(const QString& device)
{
    close();
    // exists() follows symlinks: a link to a vanished device is as good as no device.
    if (!QFileInfo::exists(device)) {
        missing_ = true;
        reason_ = QStringLiteral("device not present");
        return false;
    }
    // The engine paces its commands, so a line that works holds a few bytes at a close: one
    // that takes no more (stalled, a pty nobody reads) must not hold the loop while it waits.
    LineEnvironment environment;
    environment.releaseLimit = ReleaseLimit;
    auto line = std::make_unique<SerialLine>(environment);
    line->setFraming(baud_, parity_);
    if (!line->open(device)) {
        missing_ = !QFileInfo::exists(device);
        reason_ = missing_ ? QStringLiteral("device not present") : line->reason();
        return false;
    }
    connect(line.get(), &SerialLine::received, this, &Line::received);
    connect(line.get(), &SerialLine::lost, this, [this](const QString& why) {
        reason_ = why;
        emit lost(why);
    });
    line_ = std::move(line);
    missing_ = false;
    reason_.clear();
    rearm();
    return true;
}

void ServiceSerialLine::write(const QByteArray& bytes)
{
    if (line_)
        line_->write(bytes);
}

void ServiceSerialLine::close()
{
    if (!line_)
        return;
    line_->disconnect(this);
    // Never silent: commands the board did not get leave its relays in doubt.
    if (const qint64 undelivered = line_->release(); undelivered > 0)
        qWarning("%s: %lld bytes of commands never reached the line", qPrintable(line_->device()),
                 qlonglong(undelivered));
    // close() may run inside the line's own lost() signal: it goes once that has returned.
    line_.release()->deleteLater();
    rearm();
}

void ServiceSerialLine::watch(const QString& device)
{
    watched_ = QFileInfo(device).absoluteFilePath();
    rearm();
}

void ServiceSerialLine::rearm()
{
    if (watched_.isEmpty())
        return;
    QStringList wanted;
    // Only a line that is not open waits for its device: /dev and /dev/pts change with every
    // terminal anyone opens, and an open line would wake for each.
    if (!line_) {
        // The nearest directory that exists: /dev/serial/by-id goes away with its last device.
        QDir dir = QFileInfo(watched_).dir();
        while (!dir.exists() && !dir.isRoot())
            dir.setPath(QFileInfo(dir.absolutePath()).path());
        wanted << dir.absolutePath();
        // A symlink's target may live elsewhere (/dev/ttyUSB0 behind a by-id name).
        const QFileInfo info(watched_);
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
    for (const QString& path : wanted) {
        if (!now.contains(path))
            watcher_.addPath(path);
    }
}

} // namespace quenvor::service
