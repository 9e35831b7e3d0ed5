// The toolkit's floor: one empty Qt Widgets window with the client size of the panel.
// With the argument "text" the window shows one line of the status text, which tells how much
// of the panel's cost is the toolkit's fonts and text alone.
#include "PaintProbe.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char* argv[])
{
    quenvor::bench::MarkPhase("main");
    QApplication application(argc, argv);
    quenvor::bench::MarkPhase("application");
    QWidget window;
    window.setWindowTitle(QStringLiteral("Floor"));
    window.setFixedSize(385, 473);
    if (argc > 1 && QByteArray(argv[1]) == "text")
        (new QLabel(QStringLiteral("Com Port is opened successfully"), &window))->move(8, 440);
    quenvor::bench::MarkPhase("form");
    window.show();
    quenvor::bench::MarkPhase("shown");
    quenvor::bench::WatchFirstPaint(&window);
    return QApplication::exec();
}
