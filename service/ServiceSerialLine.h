#pragma once

#include "DeviceWatch.h"
#include "Line.h"

#include <QString>

#include <chrono>
#include <memory>

namespace quenvor {
class SerialLine;
}

namespace quenvor::service {

/// The service's line to a board: a serial line from link/, and a watch on its path so that the
/// engine hears at once when an unplugged device returns.
class ServiceSerialLine final : public Line {
    Q_OBJECT
public:
    explicit ServiceSerialLine(QObject* parent = nullptr);
    ~ServiceSerialLine() override;

    void setFraming(std::uint32_t baud, char parity) override;
    [[nodiscard]] bool open(const QString& device) override;
    void write(const QByteArray& bytes) override;
    void close() override;
    [[nodiscard]] QString reason() const override { return reason_; }
    [[nodiscard]] bool missing() const override { return missing_; }
    void watch(const QString& device) override;

    /// The longest close() waits for the line to send what it holds; the rest is discarded.
    static constexpr std::chrono::milliseconds ReleaseLimit{100};

private:
    std::unique_ptr<SerialLine> line_;
    std::uint32_t baud_ = 14400;
    char parity_ = 'N';
    QString reason_;
    bool missing_ = false;
    DeviceWatch deviceWatch_;
};

} // namespace quenvor::service
