#pragma once

#include "PortConnection.h"
#include "RemoteBoard.h"

#include <functional>
#include <memory>

namespace quenvor {

class MainWindow;

/// What a start of the panel can be given besides the program's name.
struct PanelStart {
    PortEnvironment environment;
    /// A port to open at start instead of COM1.
    QByteArray port;
    /// Makes the board to follow instead of a port, once the application exists.
    std::function<std::unique_ptr<RemoteBoard>()> remote;
    /// Told as start-up passes "application", "icon", "form" and "shown".
    std::function<void(const char* phase)> onPhase;
    /// Called once the main window is shown, before the loop runs.
    std::function<void(MainWindow& window)> onShown;
};

/// Builds the application from the program's name alone, so that no argument (Qt's own options
/// among them) changes the window; shows the main window, runs the loop and returns 0.
int runPanel(int argc, char* argv[], PanelStart start = {});

} // namespace quenvor
