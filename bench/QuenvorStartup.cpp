// The panel started as main/main.cpp starts it, except that "COM1" is a pseudo-terminal made
// here, so that a benchmark never opens one of the machine's own serial ports.
#include "HandlerBoundary.h"
#include "PaintProbe.h"
#include "PtyPair.h"
#include "Unit2.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> workerTid{0};

// The program's own kind of thread, but each one notes its task id for the idle figures.
std::thread StartNotedThread(std::function<void()> body)
{
    return std::thread([body = std::move(body)] {
        workerTid = int(::gettid());
        body();
    });
}

} // namespace

int main(int argc, char* argv[])
{
    quenvor::bench::MarkPhase("main");
    quenvor::PrefetchSystemSerialPorts();

    quenvor::testing::PtyPair board;
    quenvor::PortEnvironment environment;
    // The lookup still reads the machine's port list, as the program's does; only the answer
    // is replaced, so that "COM1" is the pseudo-terminal.
    environment.listPorts = [com1 = board.AsCom1()] {
        (void)quenvor::SystemSerialPorts();
        return com1();
    };
    environment.startThread = StartNotedThread;

    QApplication application(argc, argv);
    quenvor::bench::MarkPhase("application");
    QApplication::setApplicationDisplayName(
        quenvor::DisplayNameFromExecutable(QApplication::applicationFilePath()));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quenvor/quenvor.png")));
    quenvor::bench::MarkPhase("icon");
    quenvor::RunGuarded([&environment] {
        quenvor::TForm1 Form1(std::move(environment));
        quenvor::bench::MarkPhase("form");
        Form1.show();
        quenvor::bench::MarkPhase("shown");
        quenvor::bench::WatchFirstPaint(Form1.findChild<QLabel*>(QStringLiteral("Label12")),
                                        [] { return workerTid.load(); });
        QApplication::exec();
    });
    return 0;
}
