#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

class QSocketNotifier;

namespace quenvor {

/// A "USBRelayN" board in software, through Linux's /dev/uhid: the kernel makes it a USB HID
/// device (16c0:05df) with a hidraw node, and the board answers its feature reports as the real
/// one does: a report sets relays, the report read back holds its id and its relays' state.
class UhidBoard : public QObject {
    Q_OBJECT
public:
    /// `relays` 1, 2, 4 or 8; `id` 5 printable characters; `script` prints one line a change.
    UhidBoard(int relays, QByteArray id, bool script, QObject* parent = nullptr);
    ~UhidBoard() override;

    /// Makes the device. Returns the system's reason when it cannot.
    [[nodiscard]] QString Open();
    /// Pulls the device out and plugs it in again (a new hidraw node), its relays as they were.
    /// Returns the system's reason when it cannot.
    [[nodiscard]] QString Replug();
    /// "on N" or "off N": switches a relay as its own button would. Returns why it cannot.
    [[nodiscard]] QString AtTheBoard(const QString& line);
    /// The port a program is given for it: "hid:ID".
    [[nodiscard]] QByteArray Port() const { return "hid:" + id_; }
    [[nodiscard]] std::uint8_t State() const { return state_; }

private:
    [[nodiscard]] QString Create();
    void ReadEvents();
    void SetReport(std::uint32_t request, const std::uint8_t* data, std::size_t size);
    void GetReport(std::uint32_t request, std::uint8_t report);
    void Switch(int relay, bool on, const char* how);
    void Print(const QString& line);
    [[nodiscard]] bool Send(const void* event);

    int relays_;
    QByteArray id_;
    bool script_;
    std::uint8_t state_ = 0;
    int device_ = -1;
    QSocketNotifier* events_ = nullptr;
};

} // namespace quenvor
