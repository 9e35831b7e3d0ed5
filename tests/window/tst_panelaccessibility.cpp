// The panel as a screen reader finds it: read over AT-SPI, on a display and a D-Bus session of
// the test's own, by a reader in another process.
#include "FormHarness.h"
#include "PortSelector.h"
#include "StatusPanel.h"

#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

struct Reading {
    int exitCode = -1;
    QStringList lines;
    QString errors;
};

// The reader talks to this process, so the event loop runs while it reads.
Reading ReadPanel(const QStringList& extra = {})
{
    QProcess reader;
    // Debian's AT-SPI bindings belong to the system's own Python, whatever else is on PATH.
    reader.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral(QUENVOR_ATSPI_READER),
                             QString::number(QCoreApplication::applicationPid())} +
                     extra);
    if (!reader.waitForStarted())
        return {-1, {}, reader.errorString()};
    QSignalSpy finished(&reader, &QProcess::finished);
    if (!finished.wait(60000))
        reader.kill();
    reader.waitForFinished();
    return {reader.exitStatus() == QProcess::NormalExit ? reader.exitCode() : -1,
            QString::fromUtf8(reader.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts),
            QString::fromUtf8(reader.readAllStandardError())};
}

// Colours on the screen where the widget is: a blank rectangle has one or two.
int DistinctColours(QWidget* widget)
{
    const QRect area(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    const QImage shown =
        widget->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            colours.insert(shown.pixel(x, y));
    return int(colours.size());
}

} // namespace

class PanelAccessibilityTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Run by tests/support/atspi-session; anywhere else nothing would answer the reader.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    // A combo box: its list with the nine entries, the current one selected, then the field.
    void selectorIsAComboBoxOfNinePorts()
    {
        FormHarness harness(false);
        QVERIFY(QTest::qWaitForWindowExposed(harness.form.get()));
        const Reading reading = ReadPanel();
        QVERIFY2(reading.exitCode == 0, qPrintable(reading.errors));
        QStringList expected{QStringLiteral("combo box|Serial port|editable"),
                             QStringLiteral("list||")};
        for (int n = 1; n <= 9; ++n)
            expected << QStringLiteral("list item|COM%1|%2").arg(n).arg(n == 1 ? "selected" : "");
        expected << QStringLiteral("text|Serial port|editable");
        QCOMPARE(reading.lines.join(u'\n'), expected.join(u'\n'));
    }

    // Picking an entry is a pick, as with the mouse: the port switches to it.
    void pickingAnEntrySwitchesThePort()
    {
        FormHarness harness(false);
        QVERIFY(QTest::qWaitForWindowExposed(harness.form.get()));
        const Reading reading = ReadPanel({QStringLiteral("--pick"), QStringLiteral("COM3")});
        QVERIFY2(reading.exitCode == 0, qPrintable(reading.errors));
        QCOMPARE(reading.lines.last(), QStringLiteral("picked|COM3|"));
        auto* selector = harness.Find<PortSelector>(QStringLiteral("ComboBox2"));
        QCOMPARE(selector->currentText(), QStringLiteral("COM3"));
        QCOMPARE(selector->currentIndex(), 2);
        QCOMPARE(harness.form->connection().PortName.Text(), QByteArray("COM3"));
        QCOMPARE(harness.waits.size(), std::size_t(1));
        QCOMPARE(harness.listings, 2);

        // Read again: the selection followed.
        const Reading after = ReadPanel();
        QVERIFY(after.lines.contains(QStringLiteral("list item|COM3|selected")));
        QVERIFY(after.lines.contains(QStringLiteral("list item|COM1|")));
    }

    // On a real display: Tab onto the status line puts the reason on the screen, and it stays
    // there after the key is let go.
    void tabToTheStatusPanelShowsTheReason()
    {
        FormHarness harness(false);
        harness.form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(harness.form.get()));
        auto* selector = harness.Find<PortSelector>(QStringLiteral("ComboBox2"));
        selector->setFocus();
        QTRY_VERIFY(selector->lineEdit()->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* status = harness.Find<StatusPanel>(QStringLiteral("Panel3"));
        QTRY_VERIFY(status->hasFocus());
        QLabel* note = status->reasonNote();
        QVERIFY(QTest::qWaitForWindowExposed(note));
        QCOMPARE(note->text(), QStringLiteral("no serial port COM1 on this machine"));
        QTRY_VERIFY(DistinctColours(note) > 2);
    }
};

QTEST_MAIN(PanelAccessibilityTest)
#include "tst_panelaccessibility.moc"
