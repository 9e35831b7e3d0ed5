/*
 * Drives the relay window as a user would, with mouse, keys and a screen reader's queries, and
 * checks its layout, painting, focus and hold on the serial port. Many tests build a FormHarness,
 * whose flag decides whether a pseudo-terminal stands behind COM1. Tests that must change the port
 * list, the sleep or the thread start build MainWindow on a PortEnvironment of their own. The
 * window tries to open its port while it is constructed, so the environment has to be complete
 * before that. What reaches the device is then checked from outside the window: bytes on the
 * terminal, open descriptors and the lock file.
 */
#include "Colours.h"
#include "FormHarness.h"
#include "HandlerBoundary.h"
#include "PortSelector.h"
#include "StatusPanel.h"

#include <QAccessible>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QTabBar>
#include <QTimer>

#include <sys/stat.h>

#include <system_error>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

// What a message box said, caught while it is up, then dismissed.
struct MessageBoxCatcher {
    // Both strings stay empty until a box has been caught, so comparing them with the expected
    // words also fails when no box came up.
    QString title;
    QString text;
    // Call this before the code that raises the box. A modal box runs its own event loop and holds
    // up the caller, so only something already queued can reach it. The queued call keeps a
    // pointer to this object, which must therefore outlive it.
    void Arm()
    {
        QTimer::singleShot(0, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The timer can fire in a loop turn where no box is up yet, so it queues itself again
            // until one appears.
            if (!box)
                return Arm();
            // The texts are read before accept(), because that ends the box's loop and the box may
            // be gone once its caller carries on.
            title = box->windowTitle();
            text = box->text();
            box->accept();
        });
    }
};

// Paints the widget and its children into an image rather than copying the screen, so windows
// lying over it do not show in the result.
QImage Picture(QWidget* widget)
{
    return widget->grab().toImage();
}

// Descriptors of this process open on the terminal device `rdev`, even once its node is gone.
int DescriptorsOn(dev_t rdev)
{
    // Linux keeps one link here for each open descriptor of the process.
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    int count = 0;
    // QDir::System is needed for links that lead to devices, sockets or pipes, or whose target
    // name no longer exists; without it the terminal would be left out of the list.
    for (const QString& fd : descriptors.entryList(QDir::AllEntries | QDir::System)) {
        struct stat info {};
        // stat() follows the link to the open file itself, so matching on the device number still
        // works after the path has vanished. A descriptor closed since the listing, such as the
        // one used to read the directory, makes stat() fail and is not counted.
        if (::stat(QFile::encodeName(descriptors.filePath(fd)).constData(), &info) == 0 &&
            S_ISCHR(info.st_mode) && info.st_rdev == rdev)
            ++count;
    }
    return count;
}

} // namespace

// Qt Test runs the private slots one by one; a slot ending in _data fills the table for its
// namesake, which then runs once per row. The class has no fields, and a test that needs a window
// builds a fresh one, so a new slot can go anywhere.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    // The window's controls as laid out at 96 dpi, written out here rather than taken from the
    // tables the window is built from. A width of 0: sized to its text.
    void controlsWhereTheyBelong_data()
    {
        // The columns must be declared in the order in which the row helper streams its values.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        // The control's object name doubles as the row's tag, so a failure names the control. The
        // C strings are stored as QString, which is what the columns hold.
        auto row = [](const char* name, const char* parent, QRect geometry, const char* caption) {
            QTest::newRow(name) << name << parent << geometry << caption;
        };
        // Positions are relative to the parent named in the row, not to the window.
        row("TabbedNotebook1", "Form1", {0, 0, 385, 433}, "");
        row("ComboBox2", "ControlModePage", {16, 16, 81, 21}, "COM1");
        row("GroupBox2", "ControlModePage", {8, 48, 361, 353}, "Relays");
        row("Panel2", "GroupBox2", {8, 16, 345, 329}, " ");
        row("Button39", "Panel2", {16, 288, 153, 25}, "ALL ON");
        row("Button40", "Panel2", {176, 288, 153, 25}, "ALL OFF");
        row("Panel3", "Form1", {0, 432, 385, 41}, "");
        // The trailing space belongs to the caption, as the comparison is exact.
        row("Label9", "Panel3", {8, 8, 0, 0}, "Com Port is not opened ");
        row("Label12", "Panel3", {8, 24, 0, 0}, "Still USB Relay Board is not connected ");
        // Button numbers do not follow relay numbers: relay 5 is Button30 and relay 8 is Button27.
        // Relays 1 to 8 run down the left side in steps of 32 pixels, while 9 to 16 run up the
        // right side, so relay 9 is at the bottom (top 248) and relay 16 at the top (top 24).
        const struct {
            int relay;
            const char* button;
            int left, top;
            const char* indicator;
            int indicatorLeft, indicatorTop;
        } relays[] = {
            {1, "Button23", 16, 24, "Panel1", 96, 24},
            {2, "Button24", 16, 56, "Panel4", 96, 56},
            {3, "Button25", 16, 88, "Panel5", 96, 88},
            {4, "Button26", 16, 120, "Panel6", 96, 120},
            {5, "Button30", 16, 152, "Panel7", 96, 152},
            {6, "Button29", 16, 184, "Panel8", 96, 184},
            {7, "Button28", 16, 216, "Panel9", 96, 216},
            {8, "Button27", 16, 248, "Panel10", 96, 248},
            {9, "Button34", 248, 248, "Panel11", 216, 248},
            {10, "Button33", 248, 216, "Panel12", 216, 216},
            {11, "Button32", 248, 184, "Panel13", 216, 184},
            {12, "Button31", 248, 152, "Panel14", 216, 152},
            {13, "Button38", 248, 120, "Panel15", 216, 120},
            {14, "Button37", 248, 88, "Panel16", 216, 88},
            {15, "Button36", 248, 56, "Panel17", 216, 56},
            {16, "Button35", 248, 24, "Panel18", 216, 24},
        };
        // Each relay gives two rows, one for its button and one for its indicator, so 16 relays
        // add 32 rows to the nine above.
        for (const auto& relay : relays) {
            const QByteArray caption = "Relay " + QByteArray::number(relay.relay) + " ON";
            row(relay.button, "Panel2", {relay.left, relay.top, 81, 25}, caption.constData());
            row(relay.indicator, "Panel2", {relay.indicatorLeft, relay.indicatorTop, 33, 25}, "");
        }
    }

    void controlsWhereTheyBelong()
    {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        // Without a device the two status labels carry the failure texts, which are the ones the
        // table lists.
        FormHarness harness(false);
        QWidget* widget = harness.Find(name);
        QCOMPARE(widget->parentWidget()->objectName(), parent);
        // A label's size depends on the font in use, so for those rows the position alone is
        // compared.
        if (geometry.width() > 0)
            QCOMPARE(widget->geometry(), geometry);
        else
            QCOMPARE(widget->pos(), geometry.topLeft());
        // The first type that matches decides where the caption is read from. For a widget of
        // another type the caption column is not looked at.
        if (auto* button = qobject_cast<QPushButton*>(widget))
            QCOMPARE(button->text(), caption);
        else if (auto* label = qobject_cast<QLabel*>(widget))
            QCOMPARE(label->text(), caption);
        else if (auto* group = qobject_cast<QGroupBox*>(widget))
            QCOMPARE(group->title(), caption);
        else if (auto* selector = qobject_cast<PortSelector*>(widget))
            QCOMPARE(selector->currentText(), caption);
        // A separate test from the caption chain, so that panels are checked for their raised edge
        // as well.
        if (auto* panel = qobject_cast<BevelPanel*>(widget))
            QCOMPARE(panel->frameShadow(), QFrame::Raised);
    }

    void windowPageAndFonts()
    {
        FormHarness harness(false);
        MainWindow& form = *harness.form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Quenvor"));
        QCOMPARE(form.pos(), QPoint(392, 158));
        QCOMPARE(form.size(), QSize(385, 473));
        // Equal minimum and maximum sizes mean the user cannot resize the window, which the fixed
        // positions rely on.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        // family() gives back the name that was asked for, so this holds on a machine where that
        // font is not installed.
        QCOMPARE(form.font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(form.font().pixelSize(), 10);

        auto* notebook = harness.Find("TabbedNotebook1");
        auto* tabs = notebook->findChild<QTabBar*>();
        QCOMPARE(tabs->count(), 1);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Control Mode"));
        QCOMPARE(tabs->font().pixelSize(), 11);
        auto* page = harness.Find("ControlModePage");
        // The page starts 4 pixels in and 24 down, below the tab strip. The selector at (16, 16)
        // on the page therefore lands at (20, 40) in the notebook, as the next check expects.
        QCOMPARE(page->mapTo(notebook, QPoint(0, 0)), QPoint(4, 24));
        QCOMPARE(harness.Find("ComboBox2")->mapTo(notebook, QPoint(0, 0)), QPoint(20, 40));

        QCOMPARE(harness.Panel("Panel2")->colour(), clBackground);
        QCOMPARE(harness.Panel("Panel3")->colour(), clRed);
        // Samples from both columns: the indicators of relays 1, 8 and 16.
        for (const char* indicator : {"Panel1", "Panel10", "Panel18"})
            QCOMPARE(harness.Panel(indicator)->colour(), clBtnFace());
    }

    // The frame line runs through the caption's middle, above the relay panel, so the panel
    // sits inside it with a margin all round.
    void groupFrameRunsThroughItsCaption()
    {
        FormHarness harness(false);
        auto* group = harness.Find<QGroupBox>("GroupBox2");
        const QImage picture = Picture(group);
        // A point near the corner, above where the frame line is expected, gives the plain
        // background to compare with.
        const QColor background = picture.pixelColor(2, 2);
        int frameTop = -1;
        // Two columns must differ in the same row, so a stray pixel is not taken for the
        // horizontal line. The search stops at the first hit, and at row 16 at the latest, where
        // the relay panel begins.
        for (int y = 0; y < 16 && frameTop < 0; ++y)
            if (picture.pixelColor(2, y) != background && picture.pixelColor(4, y) != background)
                frameTop = y;
        // Also fails when nothing was found, as frameTop is then still -1.
        QVERIFY2(frameTop > 0, "no frame line above the relay panel");
        const int captionHeight = group->fontMetrics().height();
        // One pixel of rounding is allowed: a caption 13 pixels high gives 6, so a line at 5, 6 or
        // 7 passes.
        QVERIFY2(qAbs(frameTop - captionHeight / 2) <= 1, qPrintable(QString::number(frameTop)));
        // Left, right and bottom lines lie outside the panel.
        QVERIFY(picture.pixelColor(0, 100) != picture.pixelColor(4, 100));
        // The group is 361 wide and the panel covers columns 8 to 352, so this compares the edge
        // at 360 with the margin at 356.
        QVERIFY(picture.pixelColor(group->width() - 1, 100) !=
                picture.pixelColor(group->width() - 5, 100));
    }

    // Tab visits everything that takes focus, in the tab orders the window was laid out with.
    void tabWalksTheWholeWindow()
    {
        FormHarness harness(false);
        // Focus and key presses are only dependable once the window is the active one.
        QVERIFY(QTest::qWaitForWindowActive(harness.form.get()));
        harness.Button("Button23")->setFocus();
        // Focus can rest on an unnamed inner widget, so this climbs to the nearest ancestor with a
        // name. It gives an empty string when nothing has the focus.
        auto focused = [] {
            QWidget* widget = QApplication::focusWidget();
            while (widget && widget->objectName().isEmpty())
                widget = widget->parentWidget();
            return widget ? widget->objectName() : QString();
        };
        QStringList visited{focused()};
        // There are 21 stops: 18 buttons, the selector, the status panel and the notebook. The
        // 21st Tab must come back to Button23, which makes 22 entries and shows that the round is
        // closed.
        for (int step = 0; step < 21; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << focused();
        }
        // Tab follows the button numbers rather than the relay numbers: after Button26 (relay 4)
        // comes Button27 (relay 8).
        const QStringList expected{
            "Button23",  "Button24", "Button25",        "Button26", "Button27", "Button28",
            "Button29",  "Button30", "Button31",        "Button32", "Button33", "Button34",
            "Button35",  "Button36", "Button37",        "Button38", "Button39", "Button40",
            "ComboBox2", "Panel3",   "TabbedNotebook1", "Button23"};
        QCOMPARE(visited, expected);
    }

    // A keyboard user sees where the focus is: each control looks different with it.
    void focusIsVisible_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("relay button") << "Button23";
        QTest::newRow("all on") << "Button39";
        QTest::newRow("status panel") << "Panel3";
        QTest::newRow("notebook tab") << "TabbedNotebook1";
        QTest::newRow("port selector") << "ComboBox2";
    }

    void focusIsVisible()
    {
        QFETCH(QString, name);
        FormHarness harness(false);
        QVERIFY(QTest::qWaitForWindowActive(harness.form.get()));
        QWidget* control = harness.Find(name);
        // The first picture needs the focus elsewhere, so a button other than the control under
        // test takes it.
        harness.Button(name == "Button40" ? "Button39" : "Button40")->setFocus();
        QTRY_VERIFY(!control->hasFocus());
        // The caret blinks; it is kept out of the comparison.
        if (auto* selector = qobject_cast<PortSelector*>(control))
            selector->lineEdit()->setCursorPosition(0);
        // Zero turns blinking off for the whole application, and so for the tests that run after
        // this one too.
        QApplication::setCursorFlashTime(0);
        const QImage without = Picture(control);
        // Styles may draw a focus mark for keyboard focus alone, so the change is presented as a
        // Tab.
        control->setFocus(Qt::TabFocusReason);
        // A compound control may pass the focus on to a child, which counts as well.
        QTRY_VERIFY(control->hasFocus() || control->isAncestorOf(QApplication::focusWidget()));
        QVERIFY2(Picture(control) != without, "focus does not show");
    }

    // The page, the group box and the off indicators are the window's own button face.
    void onePlainButtonFace()
    {
        FormHarness harness(false);
        MainWindow* form = harness.form.get();
        const QImage picture = Picture(form);
        // Reads from one picture of the whole window, so the colour is what ends up on top at that
        // point, whichever widget painted it.
        auto colourAt = [&](const char* name, QPoint point) {
            return picture.pixelColor(harness.Find(name)->mapTo(form, point));
        };
        const QColor face = clBtnFace();
        QCOMPARE(form->palette().color(QPalette::Window), face);
        // This point lies in the strip beside the tab, above the page that starts at row 24.
        QCOMPARE(colourAt("TabbedNotebook1", {300, 5}), face);
        QCOMPARE(colourAt("ControlModePage", {200, 20}), face);
        QCOMPARE(colourAt("GroupBox2", {4, 100}), face);
        // (16, 12) is the middle of the 33 by 25 indicator, clear of its raised edges.
        QCOMPARE(colourAt("Panel1", {16, 12}), face);
    }

    // Tab onto the status panel shows the reason on screen, beneath the panel, until the focus
    // moves on; with no reason there is nothing to show.
    void tabToTheStatusPanelShowsTheReason_data()
    {
        QTest::addColumn<bool>("withDevice");
        // An empty reason stands for a port that opened, where the note must stay hidden.
        QTest::addColumn<QString>("reason");
        QTest::newRow("not opened") << false << "no serial port COM1 on this machine";
        QTest::newRow("opened") << true << "";
    }

    void tabToTheStatusPanelShowsTheReason()
    {
        QFETCH(bool, withDevice);
        QFETCH(QString, reason);
        FormHarness harness(withDevice);
        QVERIFY(QTest::qWaitForWindowActive(harness.form.get()));
        auto* status = harness.Find<StatusPanel>("Panel3");
        // The selector comes just before the status panel in the tab order, so a single Tab gets
        // there.
        harness.Find("ComboBox2")->setFocus();
        QTRY_VERIFY(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_VERIFY(status->hasFocus());
        QLabel* note = status->reasonNote();
        QCOMPARE(note->isVisible(), !reason.isEmpty());
        if (!reason.isEmpty()) {
            QCOMPARE(note->text(), reason);
            // The note is placed in screen coordinates: its top is at the panel's lower edge, and
            // its left is 8 pixels in, in line with the status labels.
            QCOMPARE(note->pos(), status->mapToGlobal(QPoint(8, status->height())));
        }
        QTest::keyClick(status, Qt::Key_Tab);
        QTRY_VERIFY(!status->hasFocus());
        QVERIFY(!note->isVisible());
    }

    // An unplugged device is let go at once, descriptor and lock, and the name stays: once the
    // device is back, Return opens it again.
    void unpluggedDeviceIsLetGo()
    {
        auto board = std::make_unique<PtyPair>();
        PortEnvironment environment;
        // The list looks through `board` at the time of the call, so replacing the pair later
        // changes which device COM1 means.
        environment.listPorts = [&board] {
            SerialPortEntry entry;
            entry.device = board->SlavePath();
            return std::vector<SerialPortEntry>{entry};
        };
        // The connection's waits return at once, which keeps the test quick.
        environment.sleep = [](std::chrono::milliseconds) {};
        MainWindow form(environment);
        form.show();
        const QString device = board->SlavePath();
        const QString lock = SerialLine::LockFilePath(device);
        struct stat info {};
        // The device number must be taken while the node still exists; afterwards it is the only
        // handle on the old terminal.
        QCOMPARE(::stat(QFile::encodeName(device).constData(), &info), 0);
        const dev_t rdev = info.st_rdev;
        // The pair's own slave descriptor, and the window's.
        QCOMPARE(DescriptorsOn(rdev), 2);
        QVERIFY(QFileInfo::exists(lock));

        // Closing the master end hangs up the slave, which is what the window sees when a device
        // is pulled out.
        board->CloseMaster();
        // One descriptor remains, the pair's own; the window's must be gone. The window notices
        // through its event loop, so this is polled for up to a second.
        QTRY_VERIFY2_WITH_TIMEOUT(DescriptorsOn(rdev) == 1 && !QFileInfo::exists(lock),
                                  qPrintable(QStringLiteral("%1 descriptors, lock %2")
                                                 .arg(DescriptorsOn(rdev))
                                                 .arg(QFileInfo::exists(lock))),
                                  1000);
        auto* status = form.findChild<BevelPanel*>(QStringLiteral("Panel3"));
        QCOMPARE(status->colour(), clRed);
        QCOMPARE(status->toolTip(), QStringLiteral("device disconnected"));
        // Failed, where a port closed on purpose ends up as None.
        QCOMPARE(form.connection().PortHandleState(), HandleState::Failed);
        QCOMPARE(form.connection().PortName.Text(), QByteArray("COM1"));
        auto* selector = form.findChild<PortSelector*>(QStringLiteral("ComboBox2"));
        QCOMPARE(selector->currentText(), QStringLiteral("COM1"));

        // The new pair is made while the old one still exists, and the old one is kept to the end
        // of the test. The next listing gives the new pair's path.
        auto unplugged = std::exchange(board, std::make_unique<PtyPair>());
        QTest::keyClick(selector->lineEdit(), Qt::Key_Return);
        QCOMPARE(status->colour(), clLime);
        QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("Button23")), Qt::LeftButton);
        // Button23 switches relay 1: two digits for the relay, a plus for on, then two slashes.
        QCOMPARE(board->Read(5), QByteArray("01+//"));
    }

    // The reason for a red status and each relay's state reach a screen reader.
    void accessibleReasonAndRelayState()
    {
        FormHarness harness(false);
        QAccessibleInterface* status =
            QAccessible::queryAccessibleInterface(harness.Find("Panel3"));
        QVERIFY(status);
        QCOMPARE(status->text(QAccessible::Description),
                 QStringLiteral("no serial port COM1 on this machine"));
        // The name joins both status labels into sentences, without their trailing spaces.
        QCOMPARE(status->text(QAccessible::Name),
                 QStringLiteral("Com Port is not opened. Still USB Relay Board is not connected"));
        QVERIFY(status->state().focusable);

        QAccessibleInterface* relay =
            QAccessible::queryAccessibleInterface(harness.Button("Button34"));
        QVERIFY(relay);
        QCOMPARE(relay->role(), QAccessible::Button);
        // The name is the caption, which offers the next action, while the description tells the
        // present state. A relay that is off therefore reads "Relay 9 ON" and "is off", and a
        // click turns both round, even with no port open.
        QCOMPARE(relay->text(QAccessible::Name), QStringLiteral("Relay 9 ON"));
        QCOMPARE(relay->text(QAccessible::Description), QStringLiteral("Relay 9 is off"));
        harness.Click("Button34");
        QCOMPARE(relay->text(QAccessible::Name), QStringLiteral("Relay 9 OFF"));
        QCOMPARE(relay->text(QAccessible::Description), QStringLiteral("Relay 9 is on"));
    }

    void accessibleStatusOnceOpened()
    {
        FormHarness harness;
        QAccessibleInterface* status =
            QAccessible::queryAccessibleInterface(harness.Find("Panel3"));
        // With the port open there is no failure to explain, so the description is empty.
        QCOMPARE(status->text(QAccessible::Description), QString());
        QCOMPARE(status->text(QAccessible::Name),
                 QStringLiteral("Com Port is opened successfully. USB Relay Board conected and "
                                "ready for usage"));
    }

    void startWithoutDevice()
    {
        FormHarness harness(false);
        QCOMPARE(harness.Status(), FailedStatus);
        QCOMPARE(harness.Panel("Panel3")->colour(), clRed);
        QCOMPARE(harness.Panel("Panel3")->toolTip(),
                 QStringLiteral("no serial port COM1 on this machine"));
        auto* selector = harness.Find<PortSelector>("ComboBox2");
        QCOMPARE(selector->currentText(), QStringLiteral("COM1"));
        QStringList entries;
        for (int i = 0; i < selector->count(); ++i)
            entries << selector->itemText(i);
        // The nine names are offered whether or not devices stand behind them; here COM1 has none.
        QCOMPARE(entries, (QStringList{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
                                       "COM8", "COM9"}));
        QCOMPARE(selector->view()->sizeHintForRow(0), 13);
        // The name is kept after the failed open, ready for another try.
        QCOMPARE(harness.form->connection().PortName.Text(), QByteArray("COM1"));
    }

    void startWithDevice()
    {
        FormHarness harness;
        QCOMPARE(harness.Status(), OpenedStatus);
        QCOMPARE(harness.Panel("Panel3")->colour(), clLime);
        QCOMPARE(harness.Find("ComboBox2")->toolTip(),
                 harness.pty->SlavePath() + QStringLiteral(", test pty"));
        // Linux has no speed constant for 14400, so the rate is read back as a plain number.
        QCOMPARE(harness.pty->Settings().ospeed, 14400u);
        // Selecting COM1 from code switched nothing: one open, and no close before it.
        QCOMPARE(harness.listings, 1);
        // Closing asks for a wait, so an empty record shows that no close took place.
        QCOMPARE(harness.waits.size(), 0u);
        QCOMPARE(harness.form->connection().PortHandleState(), HandleState::Open);
    }

    void closingReleasesThePort()
    {
        FormHarness harness;
        harness.form->close();
        QCOMPARE(harness.form->connection().PortHandleState(), HandleState::None);
        // Exactly one wait, so closing the window must not run the close twice.
        QCOMPARE(harness.waits,
                 (std::vector<std::chrono::milliseconds>{PortConnection::CloseWait}));
        PortEnvironment environment;
        environment.listPorts = harness.pty->AsCom1();
        PortConnection other(environment);
        // A second connection to the same device opens only if the first has let go of it.
        QCOMPARE(other.OpenPort(), PortOutcome::PortOpened);
    }

    void closingAfterAFailedOpenStillWaits()
    {
        FormHarness harness(false);
        QCOMPARE(harness.waits.size(), 0u);
        harness.form->close();
        // The length is written out here, so a change to the wait itself fails this test.
        QCOMPARE(harness.waits,
                 (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250)}));
        QVERIFY(!harness.form->connection().HasWorker());
    }

    void refusedWorkerIsShownAndTheWindowCarriesOn()
    {
        PtyPair pty;
        PortEnvironment environment;
        environment.listPorts = pty.AsCom1();
        // Behaves like std::thread when the system has no room for another thread: it throws
        // before any thread exists. EAGAIN is where "Resource temporarily unavailable" in the box
        // comes from.
        environment.startThread = [](std::function<void()>) -> std::thread {
            throw std::system_error(EAGAIN, std::generic_category());
        };
        MessageBoxCatcher box;
        // The box comes up inside MainWindow's constructor, which does not return until it is
        // dismissed.
        box.Arm();
        MainWindow form(environment);
        // Titled after the executable, as the error box always is.
        QCOMPARE(box.title, QStringLiteral("tst_mainwindow"));
        QCOMPARE(box.text,
                 QStringLiteral("Thread creation error: Resource temporarily unavailable"));
        QCOMPARE(form.windowTitle(), QStringLiteral("Quenvor"));
        // The start stopped before ShowPortStatus.
        QCOMPARE(form.findChild<QLabel*>("Label9")->text(), QStringLiteral("Label9"));
        // Neither red nor lime: no outcome has been painted yet.
        QCOMPARE(form.findChild<BevelPanel*>("Panel3")->colour(), clBtnFace());
    }

    // A worker refused during a switch: the box shows, the status keeps the previous outcome,
    // and the next close still releases the port the switch opened.
    void refusedWorkerDuringASwitch()
    {
        PtyPair com1;
        PtyPair com3;
        bool refuse = false;
        PortEnvironment environment;
        // The place in the list gives the COM number. The middle entry has no device behind it,
        // but it keeps the third one at COM3.
        environment.listPorts = [&] {
            SerialPortEntry first;
            first.device = com1.SlavePath();
            SerialPortEntry missing;
            missing.device = QStringLiteral("/nonexistent/quenvor-missing-port");
            SerialPortEntry third;
            third.device = com3.SlavePath();
            return std::vector<SerialPortEntry>{first, missing, third};
        };
        // The flag is read at each start, so the first worker runs and the one for the switch is
        // refused.
        environment.startThread = [&refuse](std::function<void()> body) -> std::thread {
            if (refuse)
                throw std::system_error(EAGAIN, std::generic_category());
            return std::thread(std::move(body));
        };
        environment.sleep = [](std::chrono::milliseconds) {};
        MainWindow form(environment);
        auto* status = form.findChild<BevelPanel*>("Panel3");
        QCOMPARE(status->colour(), clLime);

        refuse = true;
        MessageBoxCatcher box;
        box.Arm();
        auto* field = form.findChild<PortSelector*>("ComboBox2")->lineEdit();
        // Selecting the text first makes the typing replace COM1 instead of adding to it.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        // No Return is sent; the typing alone makes the switch, and the box appears while these
        // keys are being handled.
        QTest::keyClicks(field, QStringLiteral("COM3"));
        QCOMPARE(box.text,
                 QStringLiteral("Thread creation error: Resource temporarily unavailable"));
        QCOMPARE(status->colour(), clLime);
        QCOMPARE(form.findChild<QLabel*>("Label9")->text(),
                 QStringLiteral("Com Port is opened successfully"));
        QCOMPARE(form.connection().PortHandleState(), HandleState::Open);
        QVERIFY(!form.connection().HasWorker());

        // COM1 was let go by the switch, and COM3 by the close.
        form.close();
        QCOMPARE(form.connection().PortHandleState(), HandleState::None);
        // Each device is offered as COM1 to a fresh connection, which could not open it if the
        // window still held it.
        for (PtyPair* pty : {&com1, &com3}) {
            PortEnvironment again;
            again.listPorts = pty->AsCom1();
            PortConnection other(again);
            QCOMPARE(other.OpenPort(), PortOutcome::PortOpened);
        }
    }

    void aNameWithNo8BitFormIsRefused()
    {
        FormHarness harness;
        // The euro sign is U+20AC, above the 0xFF limit of Latin-1, so no single byte there stands
        // for it. The byte 0x1A takes its place and the name is turned down.
        harness.Find<PortSelector>("ComboBox2")->setEditText(QStringLiteral("COM\u20ac"));
        harness.form->SwitchPort();
        // Not "COM?", which names a device that could exist.
        QCOMPARE(harness.form->connection().PortName.Text(), QByteArray("COM\x1a"));
        QCOMPARE(harness.Status(), FailedStatus);
        QCOMPARE(harness.Panel("Panel3")->toolTip(), QStringLiteral("not a valid port name"));
    }

    void errorBoxTitle_data()
    {
        // The title is the file name without folder or .EXE, with the first letter left as it is
        // and the rest in lower case: QUENVOR.EXE gives "Quenvor", relayPanel gives "relaypanel".
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::newRow("linux") << "/usr/bin/quenvor"
                               << "quenvor";
        QTest::newRow("windows") << "C:/Tools/QUENVOR.EXE"
                                 << "Quenvor";
        QTest::newRow("mixed case") << "/opt/relayPanel"
                                    << "relaypanel";
        QTest::newRow("renamed") << "/tmp/Relay"
                                 << "Relay";
    }

    void errorBoxTitle()
    {
        QFETCH(QString, path);
        QFETCH(QString, title);
        // The function works on the path's text alone, so a Windows path can be checked on Linux.
        QCOMPARE(errorBoxTitleFor(path), title);
    }
};

// Supplies the QApplication the widgets need. The moc file is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
