/*
 * Forwards calls to one inner line, which lineFor() makes on the first open() or watch() and
 * replaces when the port changes between HID and serial. Before that, calls do nothing or give
 * empty answers, except setFraming(), whose values are remembered.
 */
#include "ServicePortLine.h"

#include "HidPort.h"
#include "ServiceHidLine.h"
#include "ServiceSerialLine.h"

namespace quenvor::service {

ServicePortLine::ServicePortLine(QObject* parent) : Line(parent) {}

ServicePortLine::~ServicePortLine() = default;

Line& ServicePortLine::lineFor(const QString& device)
{
    const bool hid = isHidPort(device);
    if (line_ && hid == hid_)
        return *line_;
    // The old device is let go before its line is replaced.
    if (line_)
        line_->close();
    hid_ = hid;
    if (hid)
        line_ = std::make_unique<ServiceHidLine>();
    else
        line_ = std::make_unique<ServiceSerialLine>();
    // Zero means that setFraming() was never called, so the new line keeps its own default;
    // otherwise a replacement gets the last values.
    if (baud_)
        line_->setFraming(baud_, parity_);
    connect(line_.get(), &Line::lost, this, &Line::lost);
    connect(line_.get(), &Line::deviceMayBeBack, this, &Line::deviceMayBeBack);
    connect(line_.get(), &Line::received, this, &Line::received);
    return *line_;
}

void ServicePortLine::setFraming(std::uint32_t baud, char parity)
{
    baud_ = baud;
    parity_ = parity;
    if (line_)
        line_->setFraming(baud, parity);
}

bool ServicePortLine::open(const QString& device)
{
    return lineFor(device).open(device);
}

void ServicePortLine::write(const QByteArray& bytes)
{
    if (line_)
        line_->write(bytes);
}

void ServicePortLine::close()
{
    if (line_)
        line_->close();
}

QString ServicePortLine::reason() const
{
    return line_ ? line_->reason() : QString();
}

bool ServicePortLine::missing() const
{
    return line_ && line_->missing();
}

void ServicePortLine::watch(const QString& device)
{
    lineFor(device).watch(device);
}

} // namespace quenvor::service
