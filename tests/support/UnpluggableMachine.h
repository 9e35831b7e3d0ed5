#pragma once

#include "PortConnection.h"
#include "PtyPair.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace quenvor::testing {

using SettingsWriter = std::function<bool(int, const LineState&)>;

/// A machine whose COM1 is a pty the test can unplug and plug in again as a new device.
struct UnpluggableMachine {
    std::unique_ptr<PtyPair> board = std::make_unique<PtyPair>();
    std::vector<std::unique_ptr<PtyPair>> unplugged;
    std::vector<std::chrono::milliseconds> waits;
    SettingsWriter writer = WriteLineState;

    PortEnvironment Environment()
    {
        PortEnvironment environment;
        environment.listPorts = [this] {
            SerialPortEntry entry;
            entry.device = board->SlavePath();
            return std::vector<SerialPortEntry>{entry};
        };
        environment.sleep = [this](std::chrono::milliseconds ms) { waits.push_back(ms); };
        environment.writeLineSettings = [this](int fd, const LineState& state) {
            return writer(fd, state);
        };
        return environment;
    }

    /// The adapter is pulled out: the slave side sees a hang-up.
    void Unplug()
    {
        board->CloseMaster();
        unplugged.push_back(std::move(board));
    }

    /// A device comes back: the system may give it another name, COM1 still leads to it.
    void PlugIn() { board = std::make_unique<PtyPair>(); }
};

} // namespace quenvor::testing
