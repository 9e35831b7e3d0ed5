#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>

class QTemporaryDir;

namespace quenvor::testing {

/// Copies `program` into `place` where any user may run it (the build tree may be out of
/// others' reach), for the cases that run as an unprivileged user. Returns the copy's path.
[[nodiscard]] QString CopyForEveryone(const QString& program, const QTemporaryDir& place);

/// Times the event loop woke up while it ran on its own for `ms`, with one timer to end it: a
/// notifier that keeps firing shows here.
[[nodiscard]] int WakeUpsWhileIdle(int ms);

/// The device number of the node at `path` (st_rdev), 0 when it cannot be read.
[[nodiscard]] std::uint64_t DeviceNumber(const QString& path);

/// A non-blocking TCP socket from the loopback address `from` (host order) to 127.0.0.1:`port`,
/// its connection under way; `receiveBuffer` > 0 shrinks what the system holds for it unread.
/// -1 when it cannot be made.
[[nodiscard]] int ConnectFromLoopback(std::uint32_t from, std::uint16_t port,
                                      int receiveBuffer = 0);

/// How a program ended and what it printed; exitCode is -1 when it crashed or did not end.
struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

/// Runs `program` to its end; one that runs past `timeoutMs` is killed.
[[nodiscard]] ProgramRun RunProgram(const QString& program, const QStringList& arguments,
                                    int timeoutMs = 30000);

/// Ends a holder process, whatever it is doing.
struct Holder {
    QProcess process;
    ~Holder()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(30000);
        }
    }
};

} // namespace quenvor::testing
