#include "PanelApplication.h"

#include "HandlerBoundary.h"
#include "MainWindow.h"
#include "SignalEvents.h"

#include <QApplication>
#include <QIcon>

#ifdef QUENVOR_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>

#include <thread>
#endif

namespace quenvor {

namespace {

/// The window's first caption needs the font configuration, and reading it (XML, parsed) is the
/// dearest step of building the window; a thread reads it while Qt starts. Fontconfig keeps one
/// configuration for the process and builds it safely from any thread.
class FontConfigWarmup {
public:
#ifdef QUENVOR_HAVE_FONTCONFIG
    FontConfigWarmup() : thread_([] { FcInit(); }) {}
    ~FontConfigWarmup()
    {
        thread_.join();
    }

private:
    std::thread thread_;
#endif
};

} // namespace

int runPanel(int argc, char* argv[], PanelStart start)
{
    // Reading the machine's port list takes tens of milliseconds: it runs while Qt starts.
    PrefetchSystemSerialPorts();
    const FontConfigWarmup fonts;
    auto phase = [&start](const char* name) {
        if (start.onPhase)
            start.onPhase(name);
    };

    // Qt reads its options from the arguments; the panel takes none, so it gets none.
    char name[] = "quenvor";
    int argumentCount = 1;
    char* arguments[] = {argc > 0 && argv[0] ? argv[0] : name, nullptr};
    QApplication application(argumentCount, arguments);
    phase("application");
    // Pairs the window with its menu entry on Wayland and in docks.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.quenvor.Quenvor"));
    runGuarded([&] {
        WindowStart windowStart{std::move(start.port), start.remote ? start.remote() : nullptr};
        MainWindow window(std::move(start.environment), std::move(windowStart));
        phase("form");
        window.show();
        phase("shown");
        // After the window is on its way: decoding the icon probes every image plugin first.
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/quenvor/quenvor.png")));
        phase("icon");
        // Logout and Ctrl+C close the window as its close button does: the port is put back.
        const SignalEvents closeOnSignal([&window](int) { window.close(); });
        if (start.onShown)
            start.onShown(window);
        QApplication::exec();
    });
    return 0;
}

} // namespace quenvor
