// Ports that somebody else has: each is refused with a reason that says who, and nothing of ours
// reaches it.
#include "Colours.h"
#include "MainWindow.h"
#include "PanelWidgets.h"
#include "PtyPair.h"
#include "Terminals.h"
#include "TestTools.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

PortEnvironment OnlyPort(const PtyPair& pty)
{
    PortEnvironment environment;
    environment.listPorts = pty.AsCom1();
    environment.sleep = [](std::chrono::milliseconds) {};
    return environment;
}

} // namespace

class HoldersTest : public QObject {
    Q_OBJECT
private slots:
    void heldPortIsRefused_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<bool>("unprivileged");
        QTest::newRow("a second connection") << "connection" << false;
        QTest::newRow("a second process") << "process" << false;
        QTest::newRow("a second process, tried unprivileged") << "process" << true;
        QTest::newRow("a process holding flock") << "flock" << false;
        QTest::newRow("a process holding flock, tried unprivileged") << "flock" << true;
        QTest::newRow("a session's controlling terminal") << "terminal" << false;
        QTest::newRow("the console") << "console" << false;
    }

    void heldPortIsRefused()
    {
        QFETCH(QString, holder);
        QFETCH(bool, unprivileged);
        if (unprivileged && ::geteuid() != 0)
            QSKIP("needs root to run the window as nobody");
        PtyPair pty;
        PortEnvironment environment = OnlyPort(pty);
        std::unique_ptr<PortConnection> connection;
        Holder other;
        QString reason;

        if (holder == u"connection") {
            connection = std::make_unique<PortConnection>(environment);
            QCOMPARE(connection->OpenPort(), PortOutcome::PortOpened);
            reason = QStringLiteral("in use by tst_holders (pid %1)")
                         .arg(QCoreApplication::applicationPid());
        } else if (holder == u"process") {
            other.process.start(QStringLiteral(FAULTS_HELPER),
                                {QStringLiteral("hold"), pty.SlavePath()});
            QTRY_VERIFY_WITH_TIMEOUT(other.process.canReadLine(), 30000);
            QCOMPARE(other.process.readLine(), QByteArray("opened\n"));
            reason =
                QStringLiteral("in use by faults_helper (pid %1)").arg(other.process.processId());
        } else if (holder == u"flock") {
            other.process.start(QStringLiteral("flock"),
                                {QStringLiteral("--exclusive"), pty.SlavePath(),
                                 QStringLiteral("--command"),
                                 QStringLiteral("echo held; exec cat")});
            QTRY_VERIFY_WITH_TIMEOUT(other.process.canReadLine(), 30000);
            QCOMPARE(other.process.readLine(), QByteArray("held\n"));
            // /proc names the holder to those who may read its descriptors.
            reason =
                unprivileged
                    ? QStringLiteral("in use by another program")
                    : QStringLiteral("in use by flock (pid %1)").arg(other.process.processId());
        } else if (holder == u"terminal") {
            // A new session whose controlling terminal is the pty, as a login shell's would be.
            other.process.setStandardInputFile(pty.SlavePath());
            other.process.start(
                QStringLiteral("setsid"),
                {QStringLiteral("--ctty"), QStringLiteral("sleep"), QStringLiteral("600")});
            QVERIFY(other.process.waitForStarted());
            const std::optional<TerminalNode> node = TerminalNodeAt(pty.SlavePath());
            QVERIFY(node);
            QTRY_VERIFY_WITH_TIMEOUT(ControllingTerminalUser(*node).has_value() &&
                                         ControllingTerminalUser(*node)->program == u"sleep",
                                     30000);
            reason = QStringLiteral("used as a terminal by sleep (pid %1)")
                         .arg(other.process.processId());
        } else {
            const std::uint64_t device = DeviceNumber(pty.SlavePath());
            environment.line.consoleDevices = [device] { return std::vector{device}; };
            reason = QStringLiteral("the system console");
        }

        if (unprivileged) {
            QVERIFY(::chmod(QFile::encodeName(pty.SlavePath()).constData(), 0666) == 0);
            QTemporaryDir place;
            QProcess nobody;
            nobody.start(QStringLiteral("setpriv"),
                         {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                          QStringLiteral("--clear-groups"), QStringLiteral("--"),
                          CopyForEveryone(QStringLiteral(FAULTS_HELPER), place),
                          QStringLiteral("show"), pty.SlavePath()});
            QVERIFY(nobody.waitForFinished(60000));
            QCOMPARE(QString::fromUtf8(nobody.readAllStandardOutput()).trimmed(),
                     QStringLiteral("Com Port is not opened |Still USB Relay Board is not "
                                    "connected |#ff0000|") +
                         reason);
        } else {
            MainWindow form(environment);
            const auto* status = form.findChild<BevelPanel*>(QStringLiteral("Panel3"));
            QCOMPARE(status->colour(), clRed);
            QCOMPARE(status->toolTip(), reason);
            form.findChild<QPushButton*>(QStringLiteral("Button23"))->click();
            form.findChild<QPushButton*>(QStringLiteral("Button39"))->click();
        }
        QCOMPARE(pty.ReadAvailable(), QByteArray());
    }

    // Another devpts instance (a container's) has a pts with our pty's number; its shell must
    // not make our pty "used as a terminal".
    void sameNumberElsewhereIsNoHolder()
    {
        PtyPair theirs;
        PtyPair ours;
        Holder other;
        other.process.setStandardInputFile(theirs.SlavePath());
        other.process.start(
            QStringLiteral("setsid"),
            {QStringLiteral("--ctty"), QStringLiteral("sleep"), QStringLiteral("600")});
        QVERIFY(other.process.waitForStarted());
        const std::optional<TerminalNode> theirNode = TerminalNodeAt(theirs.SlavePath());
        const std::optional<TerminalNode> ourNode = TerminalNodeAt(ours.SlavePath());
        QVERIFY(theirNode && ourNode);
        QTRY_VERIFY_WITH_TIMEOUT(ControllingTerminalUser(*theirNode).has_value(), 30000);

        // Our node as it would look if its number were theirs.
        const TerminalNode sameNumber{theirNode->rdev, ourNode->fileSystem, ourNode->inode};
        QVERIFY(!ControllingTerminalUser(sameNumber).has_value());
    }
};

QTEST_MAIN(HoldersTest)
#include "tst_holders.moc"
