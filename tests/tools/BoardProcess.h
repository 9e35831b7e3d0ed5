#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

namespace quenvor::testing {

/// The built quenvor-board, its output gathered line by line as it comes.
class BoardProcess {
public:
    explicit BoardProcess(const QStringList& arguments)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            partial_ += process.readAllStandardOutput();
            for (qsizetype end; (end = partial_.indexOf('\n')) >= 0; partial_.remove(0, end + 1))
                lines << QString::fromLatin1(partial_.left(end));
        });
        process.start(QStringLiteral(QUENVOR_BOARD_PATH), arguments);
    }

    ~BoardProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    BoardProcess(const BoardProcess&) = delete;
    BoardProcess& operator=(const BoardProcess&) = delete;

    /// The first line: the name to type into the port selector.
    [[nodiscard]] QByteArray PortName() const { return lines.value(0).toLatin1(); }
    /// Everything after the name.
    [[nodiscard]] QStringList Shown() const { return lines.mid(1); }

    QProcess process;
    QStringList lines;

private:
    QByteArray partial_;
};

} // namespace quenvor::testing
