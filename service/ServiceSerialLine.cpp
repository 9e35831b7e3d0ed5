#include "ServiceSerialLine.h"

#include "SerialLine.h"

#include <QFileInfo>

#include <chrono>

namespace quenvor::service {

ServiceSerialLine::ServiceSerialLine(QObject* parent) : Line(parent)
{
    connect(&deviceWatch_, &DeviceWatch::changed, this, [this] {
        if (!line_)
            emit deviceMayBeBack();
    });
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
    deviceWatch_.setWaiting(false);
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
    deviceWatch_.setWaiting(true);
}

void ServiceSerialLine::watch(const QString& device)
{
    deviceWatch_.setPath(device);
}

} // namespace quenvor::service
