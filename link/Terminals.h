#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quenvor {

/// A process that uses a device: as its controlling terminal, or through an open descriptor.
struct TerminalUser {
    QString program;
    qint64 pid = 0;
};

/// The device numbers of the system console: /dev/console, /dev/tty0, and the terminals the
/// kernel writes its console to.
[[nodiscard]] std::vector<std::uint64_t> SystemConsoleDevices();

/// Every terminal that is some process's controlling terminal.
[[nodiscard]] std::vector<std::uint64_t> ControllingTerminals();

/// A terminal device node: its device number, and the file system and inode that hold it.
struct TerminalNode {
    std::uint64_t rdev = 0;
    std::uint64_t fileSystem = 0;
    std::uint64_t inode = 0;
};

/// The node `path` names; nothing when it cannot be read.
[[nodiscard]] std::optional<TerminalNode> TerminalNodeAt(const QString& path);

/// A process whose controlling terminal is `node`: a session leader if there is one. A pty counts
/// only when some process of the session has this very node open, on any descriptor.
[[nodiscard]] std::optional<TerminalUser> ControllingTerminalUser(const TerminalNode& node);

/// Another process that has `node` open, the lowest pid first; nothing when none does or when
/// /proc does not show it. This process is never named, nor one that holds a pty's master side
/// (the device's other end).
[[nodiscard]] std::optional<TerminalUser> OpenElsewhere(const TerminalNode& node);

} // namespace quenvor
