#pragma once

#include "Line.h"

#include <memory>

namespace quenvor::service {

/// The line for a board's port: a USB HID board for "hid:..." ports, a serial line otherwise.
class ServicePortLine final : public Line {
    Q_OBJECT
public:
    explicit ServicePortLine(QObject* parent = nullptr);
    ~ServicePortLine() override;

    void setFraming(std::uint32_t baud, char parity) override;
    [[nodiscard]] bool open(const QString& device) override;
    void write(const QByteArray& bytes) override;
    void close() override;
    [[nodiscard]] QString reason() const override;
    [[nodiscard]] bool missing() const override;
    void watch(const QString& device) override;

private:
    Line& lineFor(const QString& device);

    std::unique_ptr<Line> line_;
    bool hid_ = false;
    std::uint32_t baud_ = 0;
    char parity_ = 'N';
};

} // namespace quenvor::service
