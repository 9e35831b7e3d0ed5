#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <optional>

namespace quenvor::testing {

/// One line of the board's script output, with when it came.
struct BoardLine {
    qint64 atMs = 0;
    QByteArray text;
};

/// Waits until `done()` holds, handling each event as it comes. QTRY_* naps 10 ms between
/// looks, so a line that came during a nap would be timed up to that much late.
template <typename Done>
[[nodiscard]] bool waitUntil(Done done, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer tick; // wakes the wait to look at the deadline
    tick.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

/// quenvor-board --script --real-pace, each line timed on `clock` as it comes. Its first line
/// is the pty's name.
class ScriptBoard {
public:
    ScriptBoard(const QElapsedTimer& clock, const QString& program)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this, &clock] {
            partial_ += process.readAllStandardOutput();
            for (qsizetype end; (end = partial_.indexOf('\n')) >= 0; partial_.remove(0, end + 1))
                lines.append({clock.elapsed(), partial_.left(end)});
        });
        process.start(program, {QStringLiteral("--script"), QStringLiteral("--real-pace")});
    }
    ~ScriptBoard()
    {
        process.kill();
        process.waitForFinished();
    }
    /// When `text` came, if it did.
    [[nodiscard]] std::optional<qint64> when(const QByteArray& text) const
    {
        for (const BoardLine& line : lines) {
            if (line.text == text)
                return line.atMs;
        }
        return std::nullopt;
    }

    QProcess process;
    QList<BoardLine> lines;

private:
    QByteArray partial_;
};

} // namespace quenvor::testing
