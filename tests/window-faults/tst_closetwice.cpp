// Closing the window twice in quick succession: the port is released once, and the program
// still ends with exit code 0.
#include "PtyPair.h"
#include "MainWindow.h"

#include <QCloseEvent>
#include <QProcess>
#include <QTest>
#include <QWindow>

#ifdef QUENVOR_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

/// Runs a program where the machine's serial ports cannot be seen: /sys/class/tty is an empty
/// directory in a mount namespace of its own, so every "COMn" fails.
[[nodiscard]] QStringList WithoutSerialPorts(const QString& program, const QStringList& arguments)
{
    return QStringList{QStringLiteral("--mount"),
                       QStringLiteral("--propagation"),
                       QStringLiteral("private"),
                       QStringLiteral("--"),
                       QStringLiteral("sh"),
                       QStringLiteral("-c"),
                       QStringLiteral("mount -t tmpfs none /sys/class/tty && exec \"$0\" \"$@\""),
                       program} +
           arguments;
}

#ifdef QUENVOR_HAVE_XCB
/// Just enough of X to find a program's window and close it the way a window manager does.
class XDisplay {
public:
    XDisplay() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~XDisplay() { xcb_disconnect(connection_); }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    [[nodiscard]] bool Usable() const { return xcb_connection_has_error(connection_) == 0; }

    /// The mapped top-level window that process `pid` owns.
    [[nodiscard]] std::optional<xcb_window_t> WindowOf(qint64 pid)
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const xcb_atom_t pidAtom = Atom("_NET_WM_PID");
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr), &free);
        if (!tree)
            return std::nullopt;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> owner(
                xcb_get_property_reply(
                    connection_,
                    xcb_get_property(connection_, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                    nullptr),
                &free);
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
                xcb_get_window_attributes_reply(
                    connection_, xcb_get_window_attributes(connection_, children[i]), nullptr),
                &free);
            if (owner && xcb_get_property_value_length(owner.get()) == 4 && attributes &&
                attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                *static_cast<const quint32*>(xcb_get_property_value(owner.get())) == pid)
                return children[i];
        }
        return std::nullopt;
    }

    /// What a window manager sends when the user clicks the close button.
    void AskToClose(xcb_window_t window)
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = Atom("WM_PROTOCOLS");
        message.data.data32[0] = Atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection_);
    }

private:
    xcb_atom_t Atom(const char* name)
    {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
            xcb_intern_atom_reply(connection_,
                                  xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name),
                                  nullptr),
            &free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_connection_t* connection_;
};
#endif

} // namespace

class CloseTwiceTest : public QObject {
    Q_OBJECT
private slots:
    void secondCloseReleasesNothing()
    {
        PtyPair board;
        std::unique_ptr<MainWindow> form;
        int waits = 0;
        PortEnvironment environment;
        environment.listPorts = board.AsCom1();
        environment.sleep = [&](std::chrono::milliseconds ms) {
            // The user clicks close again while the first close still waits.
            if (++waits == 1)
                QCoreApplication::postEvent(form->windowHandle(), new QCloseEvent);
            std::this_thread::sleep_for(ms);
        };
        form = std::make_unique<MainWindow>(environment);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QVERIFY(form->connection().PortHandleState() == HandleState::Open);
        const int descriptors = OpenDescriptorCount();

        QCoreApplication::postEvent(form->windowHandle(), new QCloseEvent);
        QTRY_VERIFY(!form->isVisible());
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();

        QCOMPARE(waits, 1);
        QVERIFY(form->connection().PortHandleState() == HandleState::None);
        QCOMPARE(IdleWorker::Running(), 0);
        // The port's device and its lock file, and nothing else: a second release could close
        // a descriptor that by then belongs to someone else.
        QCOMPARE(OpenDescriptorCount(), descriptors - 2);
        PortEnvironment other;
        other.listPorts = board.AsCom1();
        PortConnection next(other);
        QCOMPARE(next.OpenPort(), PortOutcome::PortOpened);
    }

    void programEndsWithZero()
    {
#ifndef QUENVOR_HAVE_XCB
        QSKIP("built without xcb, so the program's window cannot be closed from here");
#else
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display, as under xvfb-run");
        QProcess look;
        look.start(QStringLiteral("unshare"),
                   WithoutSerialPorts(QStringLiteral(FAULTS_HELPER), {QStringLiteral("ports")}));
        if (!look.waitForFinished(30000) || look.exitCode() != 0)
            QSKIP("cannot hide the machine's serial ports here (needs root and unshare), and the "
                  "program must not open them");
        QCOMPARE(look.readAllStandardOutput(), QByteArray());

        XDisplay display;
        QVERIFY(display.Usable());
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral("unshare"),
                      WithoutSerialPorts(QStringLiteral(QUENVOR_PROGRAM), {}));
        QVERIFY(program.waitForStarted());
        std::optional<xcb_window_t> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = display.WindowOf(program.processId())).has_value(),
                                 30000);

        display.AskToClose(*window);
        display.AskToClose(*window);
        QVERIFY2(program.waitForFinished(30000), "the program did not end");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, program.readAllStandardError().constData());
#endif
    }
};

QTEST_MAIN(CloseTwiceTest)
#include "tst_closetwice.moc"
