#pragma once

#include "PortConnection.h"
#include "RemoteBoard.h"

#include <QWidget>

#include <array>
#include <memory>

class QButtonGroup;

namespace quenvor {

class BevelPanel;
class PanelButton;
class PortSelector;
class StatusPanel;

/// What the window starts on instead of COM1.
struct WindowStart {
    /// A port to open at start; empty for COM1.
    QByteArray port;
    /// A board another program holds, driven instead of any port.
    std::unique_ptr<RemoteBoard> remote;
};

/// The main window: the relay panel, the port selector and the status line.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    /// Builds every control, fills the port list and opens the first port.
    explicit MainWindow(PortEnvironment environment = {}, QWidget* parent = nullptr);
    /// The same, opening `start`'s port or following its board instead.
    MainWindow(PortEnvironment environment, WindowStart start, QWidget* parent = nullptr);
    ~MainWindow() override;

    /// Writes the outcome of the latest open to the status line.
    void ShowPortStatus(PortOutcome outcome);
    /// Closes the port and opens the one the selector names now.
    void SwitchPort();

    /// Sends relay n's on or off command, whichever it does not show now, and shows the change.
    void toggleRelay(RelayNumber n);
    /// Sends the all-relays command and shows every relay on or off.
    void switchAll(bool on);
    [[nodiscard]] bool relayOn(RelayNumber n) const { return relayOn_[index(n)]; }

    [[nodiscard]] const PortConnection& connection() const { return *connection_; }
    /// The board followed instead of a port, or null.
    [[nodiscard]] RemoteBoard* remote() const { return remote_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    [[nodiscard]] static std::size_t index(RelayNumber n) { return std::size_t(n - 1); }
    void buildControls();
    void chainTabOrder();
    void openFirstPort();
    void followRemote();
    void showRemoteStatus();
    /// The status line's two texts and colour for a board that can or cannot be reached.
    void showStatusLine(bool opened, const QString& reason);
    void showRelay(RelayNumber n);

    PortConnection* connection_;
    QByteArray startPort_;
    RemoteBoard* remote_ = nullptr;
    bool remoteOpen_ = false;
    QString remoteReason_;
    PortSelector* portSelector_ = nullptr;
    StatusPanel* statusPanel_ = nullptr;
    QButtonGroup* relayGroup_ = nullptr;
    std::array<PanelButton*, 16> relayButtons_{};
    std::array<BevelPanel*, 16> indicators_{};
    std::array<bool, 16> relayOn_{};
};

} // namespace quenvor
