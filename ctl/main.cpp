#include "CtlArguments.h"
#include "PortConnection.h"

#include <QCoreApplication>
#include <QTextStream>

#include <exception>
#include <thread>

using namespace quenvor;
using namespace quenvor::ctl;

namespace {

class Sender {
public:
    Sender(PortConnection& connection, bool verbose, QTextStream& out)
        : connection_(connection), verbose_(verbose), out_(out)
    {
    }

    // False once the port has stopped taking bytes.
    [[nodiscard]] bool Send(const CommandBytes& bytes)
    {
        connection_.SendCommand(bytes);
        if (!connection_.FailureReason().isEmpty())
            return false;
        if (verbose_)
            out_ << QString::fromLatin1(bytes) << "  " << bytes.toHex(' ') << Qt::endl;
        return true;
    }

    [[nodiscard]] bool Carry(const CtlAction& action)
    {
        switch (action.kind) {
        case ActionKind::On:
            return Send(RelayCommand(action.relay, true));
        case ActionKind::Off:
            return Send(RelayCommand(action.relay, false));
        case ActionKind::AllOn:
            return Send(AllCommand(true));
        case ActionKind::AllOff:
            return Send(AllCommand(false));
        case ActionKind::Pulse:
            if (!Send(RelayCommand(action.relay, true)))
                return false;
            std::this_thread::sleep_for(action.hold);
            return Send(RelayCommand(action.relay, false));
        }
        return false;
    }

private:
    PortConnection& connection_;
    bool verbose_;
    QTextStream& out_;
};

CtlExit SendActions(const CtlRequest& request, QTextStream& out, QTextStream& err)
{
    PortConnection connection;
    connection.PortName.Assign(request.port, PortNameLimit);
    const auto failed = [&] {
        err << "quenvorctl: " << QString::fromLocal8Bit(request.port) << ": "
            << connection.FailureReason() << Qt::endl;
        return CtlExit::PortFailed;
    };
    if (connection.OpenPort() == PortOutcome::PortFailed)
        return failed();
    Sender sender(connection, request.verbose, out);
    for (const CtlAction& action : request.actions)
        if (!sender.Carry(action))
            return failed();
    // Waits for the bytes to leave before the port's own settings come back.
    connection.ClosePort();
    return CtlExit::Done;
}

CtlExit Run(QTextStream& out, QTextStream& err)
{
    CtlArguments arguments;
    const CtlRequest request = arguments.Parse(QCoreApplication::arguments());
    switch (request.mode) {
    case CtlMode::Help:
        out << arguments.HelpText();
        return CtlExit::Done;
    case CtlMode::Version:
        out << QCoreApplication::applicationName() << ' ' << QCoreApplication::applicationVersion()
            << Qt::endl;
        return CtlExit::Done;
    case CtlMode::BadUsage:
        err << "quenvorctl: " << request.error << '\n' << UsageLine() << Qt::endl;
        return CtlExit::BadUsage;
    case CtlMode::List: {
        const QStringList lines = PortListLines(SystemSerialPorts());
        for (const QString& line : lines)
            out << line << '\n';
        if (lines.isEmpty())
            err << "quenvorctl: no serial ports found" << Qt::endl;
        out.flush();
        return CtlExit::Done;
    }
    case CtlMode::Send:
        return SendActions(request, out, err);
    }
    return CtlExit::BadUsage;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quenvorctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUENVOR_VERSION));
    QTextStream out(stdout);
    QTextStream err(stderr);
    try {
        return int(Run(out, err));
    } catch (const std::exception& error) {
        // The worker thread could not be started: the port is as unusable as a failed open.
        err << "quenvorctl: " << QString::fromLocal8Bit(error.what()) << Qt::endl;
        return int(CtlExit::PortFailed);
    }
}
