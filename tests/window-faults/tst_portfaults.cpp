// The two faults mended in the port connection, as the window shows them: a device that
// vanishes while open, and a port that opens but does not hold 14400 8N1. The connection's own
// side of them is in tests/port/tst_connectionfaults.
#include "Colours.h"
#include "MainWindow.h"
#include "PanelWidgets.h"
#include "PortSelector.h"
#include "PtyPair.h"
#include "ShownForm.h"
#include "TestTools.h"
#include "UnpluggableMachine.h"

#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <asm/termbits.h>

#include <memory>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

const QString FailedStatus =
    QStringLiteral("Com Port is not opened |Still USB Relay Board is not connected ");
const QString OpenedStatus =
    QStringLiteral("Com Port is opened successfully|USB Relay Board conected and ready for usage");
const QString NotEightNoneOne = QStringLiteral("the port does not take 14400 8N1");

using Machine = UnpluggableMachine;

/// The shown, active main window of a Machine.
struct Window : ShownForm {
    explicit Window(Machine& machine) : ShownForm(machine.Environment()) {}

    [[nodiscard]] QPushButton* Button(const char* name) const
    {
        return form.findChild<QPushButton*>(QLatin1String(name));
    }

    void Click(const char* name) const { QTest::mouseClick(Button(name), Qt::LeftButton); }

    PortConnection* connection = form.findChild<PortConnection*>();
};

[[nodiscard]] bool MessageBoxShown()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    return QApplication::activeModalWidget() != nullptr ||
           std::any_of(windows.begin(), windows.end(), [](QWidget* window) {
               return qobject_cast<QMessageBox*>(window) && window->isVisible();
           });
}

} // namespace

class PortFaultsTest : public QObject {
    Q_OBJECT
private slots:
    void unplugTurnsTheStatusRedOnce_data()
    {
        QTest::addColumn<QString>("again");
        QTest::newRow("picked with the mouse") << "pick";
        QTest::newRow("typed again") << "type";
        QTest::newRow("arrowed away and back") << "arrows";
    }

    void unplugTurnsTheStatusRedOnce()
    {
        QFETCH(QString, again);
        Machine machine;
        Window window(machine);
        QCOMPARE(window.Status(), OpenedStatus);
        QSignalSpy lost(window.connection, &PortConnection::portLost);
        window.Click("Button23");
        QCOMPARE(machine.board->Read(5), QByteArray("01+//"));

        machine.Unplug();
        window.Click("Button24");
        QTRY_COMPARE(window.status->colour(), clRed);
        QCOMPARE(window.Status(), FailedStatus);
        QCOMPARE(window.status->toolTip(), QStringLiteral("device disconnected"));

        // Clicks go on toggling the panel; nothing more is reported, and no box pops up.
        for (int click = 0; click < 10; ++click)
            window.Click("Button25");
        window.Click("Button39");
        window.Click("Button23");
        QCOMPARE(window.Button("Button23")->text(), QStringLiteral("Relay 1 ON"));
        QCOMPARE(window.Button("Button24")->text(), QStringLiteral("Relay 2 OFF"));
        QCOMPARE(window.form.findChild<BevelPanel*>(QStringLiteral("Panel1"))->colour(),
                 clBtnFace());
        QCOMPARE(window.form.findChild<BevelPanel*>(QStringLiteral("Panel4"))->colour(), clLime);
        QCOMPARE(lost.count(), 1);
        QVERIFY(!MessageBoxShown());
        QCOMPARE(window.status->colour(), clRed);

        // The device is back, under a new name; choosing COM1 again reaches it.
        machine.PlugIn();
        window.combo->setFocus();
        if (again == QLatin1String("pick")) {
            window.PickWithMouse(0);
        } else if (again == QLatin1String("type")) {
            QTest::keyClick(window.FocusedOrCombo(), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(window.FocusedOrCombo(), Qt::Key_Backspace);
            QTest::keyClicks(window.FocusedOrCombo(), QStringLiteral("C"));
        } else {
            QTest::keyClick(window.FocusedOrCombo(), Qt::Key_Down);
            QTest::keyClick(window.FocusedOrCombo(), Qt::Key_Up);
        }
        QCOMPARE(window.combo->currentText(), QStringLiteral("COM1"));
        QCOMPARE(window.Status(), OpenedStatus);
        QCOMPARE(window.status->colour(), clLime);
        QCOMPARE(window.status->toolTip(), QString());
        window.Click("Button23");
        QCOMPARE(machine.board->Read(5), QByteArray("01+//"));
        QCOMPARE(lost.count(), 1);
    }

    // Nobody clicks: the kernel's word that the line hung up is enough, and then all is quiet.
    // The line's own test goes through every leftover errno; here the one that looks like a
    // full queue stands for them.
    void unplugWithoutAClickTurnsRed()
    {
        Machine machine;
        Window window(machine);
        QCOMPARE(window.status->colour(), clLime);
        machine.Unplug();
        errno = EAGAIN;
        QTRY_COMPARE_WITH_TIMEOUT(window.status->colour(), clRed, 1000);
        QCOMPARE(window.Status(), FailedStatus);
        QCOMPARE(window.status->toolTip(), QStringLiteral("device disconnected"));
        // The text cursor of the selector blinks; a busy port would wake the loop thousands of
        // times.
        const int wakeUps = WakeUpsWhileIdle(2000);
        qInfo("event-loop wake-ups in the two seconds after the unplug: %d", wakeUps);
        QVERIFY2(wakeUps < 20, qPrintable(QString::number(wakeUps)));
    }

    void refusedSettingsShowRed()
    {
        Machine machine;
        machine.writer = [](int, const LineState&) { return false; };
        Window window(machine);
        QCOMPARE(window.Status(), FailedStatus);
        QCOMPARE(window.status->colour(), clRed);
        QCOMPARE(window.status->toolTip(), NotEightNoneOne);

        // A driver that takes the settings after all: choosing the port again opens it.
        machine.writer = WriteLineState;
        window.PickWithMouse(0);
        QCOMPARE(window.Status(), OpenedStatus);
        QCOMPARE(machine.waits.size(), std::size_t(1));
    }
};

QTEST_MAIN(PortFaultsTest)
#include "tst_portfaults.moc"
