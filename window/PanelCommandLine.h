#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace quenvor {

/// What the panel's command line asks for.
struct PanelCommandLine {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    /// The panel's exit status for Help, Version and Refuse.
    int exitStatus = 0;
    /// Help, the version, or why the command line was refused.
    QString text;

    /// -p: the port opened at start instead of COM1; empty for COM1.
    QByteArray port;
    /// --service: drive this service's board instead of a port.
    QUrl service;
    /// --board: the service's board; empty for its first.
    QString board;
    /// --token-file, else QUENVOR_TOKEN.
    QByteArray token;
};

/// Exit status for a command line that cannot be used.
inline constexpr int BadCommandLine = 2;

/// Reads the panel's arguments (the program's name first) without a QCoreApplication, so that
/// --help works without a display. `environmentToken` is QUENVOR_TOKEN's value.
[[nodiscard]] PanelCommandLine ParsePanelCommandLine(const QStringList& arguments,
                                                     const QString& version,
                                                     const QByteArray& environmentToken = {});

} // namespace quenvor
