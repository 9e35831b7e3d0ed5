#pragma once

#include "DeviceWatch.h"
#include "Line.h"

#include <QString>

#include <chrono>
#include <memory>

namespace quenvor::service {

/// The service's line to a USB HID relay board, through hidapi: "hid:ABCDE" finds the board
/// that reports that id among 16c0:05df devices, "hid:/dev/hidraw0" opens that node.
///
/// A write of one byte asks for the feature report with that id, whose data (without the id)
/// comes back through received(); a longer write is a feature report to send. hidapi blocks
/// for each transfer, so transfers run in order on the line's own thread and never hold the
/// event loop; only open() (finding the board and reading its id) runs on the caller's thread.
class ServiceHidLine final : public Line {
    Q_OBJECT
public:
    explicit ServiceHidLine(QObject* parent = nullptr);
    ~ServiceHidLine() override;

    [[nodiscard]] bool open(const QString& device) override;
    void write(const QByteArray& bytes) override;
    void close() override;
    [[nodiscard]] QString reason() const override { return reason_; }
    [[nodiscard]] bool missing() const override { return missing_; }
    void watch(const QString& device) override;

    /// The longest close() waits for transfers that have not started; the rest are discarded.
    static constexpr std::chrono::milliseconds ReleaseLimit{100};
    /// The most transfers that wait; the engine sends one command at a time, so more is a fault.
    static constexpr int MostWaiting = 64;

private:
    struct Transfers;

    void finished(quint64 session, const QByteArray& answer, const QString& error);

    std::unique_ptr<Transfers> transfers_;
    quint64 session_ = 0; ///< results of an earlier open are dropped
    QString device_;
    QString reason_;
    bool missing_ = false;
    bool lostSignalled_ = false;
    bool refuseNextOpen_ = false;
    DeviceWatch deviceWatch_;
};

} // namespace quenvor::service
