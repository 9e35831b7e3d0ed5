// The two faults mended in the port connection: a device that vanishes while open, and a port
// that opens but does not hold 14400 8N1.
#include "PortConnection.h"
#include "PtyPair.h"
#include "TestTools.h"
#include "UnpluggableMachine.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <asm/termbits.h>

#include <memory>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

// All six rows below expect this one reason, whether the driver refuses the settings or accepts
// them and keeps something else.
const QString NotEightNoneOne = QStringLiteral("the port does not take 14400 8N1");

using Machine = UnpluggableMachine;

} // namespace

class ConnectionFaultsTest : public QObject {
    Q_OBJECT
private slots:
    void lostDeviceIsReportedOnce_data()
    {
        QTest::addColumn<bool>("writing");
        QTest::newRow("noticed by a write") << true;
        QTest::newRow("noticed while idle") << false;
    }

    void lostDeviceIsReportedOnce()
    {
        QFETCH(bool, writing);
        Machine machine;
        PortConnection connection(machine.Environment());
        // Counted once the machine and the connection exist, so the baseline holds the pty's
        // master and leaves out only what OpenPort takes.
        const int descriptors = OpenDescriptorCount();
        QCOMPARE(connection.OpenPort(), PortOutcome::PortOpened);
        QSignalSpy lost(&connection, &PortConnection::portLost);
        connection.SendCommand(RelayCommand(1, true));
        // Proves that the line carried data before the device goes, so the loss below is not just
        // a port that never worked.
        QCOMPARE(machine.board->Read(5), QByteArray("01+//"));

        machine.Unplug();
        // In the idle row the condition is false at once, so nothing is sent and the connection
        // has to notice the loss by itself. In the writing row eight commands go out, so later
        // ones meet a port already lost and must not raise the signal again.
        for (RelayNumber n = 1; writing && n <= 8; ++n)
            connection.SendCommand(RelayCommand(n, false));
        QTRY_COMPARE(lost.count(), 1);
        QCOMPARE(lost.first().first().toString(), QStringLiteral("device disconnected"));
        QCOMPARE(connection.FailureReason(), QStringLiteral("device disconnected"));

        // Neither more commands nor the hung-up line raise it again, or keep the loop busy.
        connection.SendCommand(AllCommand(true));
        // A hung-up descriptor stays ready for reading, so a notifier left on it would wake the
        // loop on every pass.
        QVERIFY2(WakeUpsWhileIdle(300) < 100, "the event loop keeps waking on the lost port");
        QCOMPARE(lost.count(), 1);

        connection.ClosePort();
        QCOMPARE(machine.waits.size(), std::size_t(1));
        // Everything the open took is back; the one less is the pty's master, gone with the device.
        QCOMPARE(OpenDescriptorCount(), descriptors - 1);
    }

    void refusedSettingsFailTheOpen_data()
    {
        QTest::addColumn<SettingsWriter>("driver");
        // Builds a driver that changes a copy of the requested settings, writes that and passes on
        // the result of the write. The caller sees success although the line holds something else,
        // so the return value alone cannot reveal the difference.
        auto adjusting = [](std::function<void(LineState&)> adjust) -> SettingsWriter {
            return [adjust](int fd, const LineState& state) {
                LineState kept = state;
                adjust(kept);
                return WriteLineState(fd, kept);
            };
        };
        QTest::newRow("refuses the settings")
            << SettingsWriter([](int, const LineState&) { return false; });
        QTest::newRow("keeps the nearest standard speed") << adjusting([](LineState& state) {
            state.cflag = (state.cflag & ~CBAUD) | B19200;
            state.ispeed = state.ospeed = 19200;
        });
        // CIBAUD is the input speed's own field, the CBAUD bits shifted by IBSHIFT. With BOTHER
        // there the kernel takes ispeed separately, so output stays at 14400 and only input moves
        // to 9600.
        QTest::newRow("receives at another speed") << adjusting([](LineState& state) {
            state.cflag = (state.cflag & ~CIBAUD) | (BOTHER << IBSHIFT);
            state.ispeed = 9600;
        });
        // A pty, like many drivers, forces 8 bits and no parity itself; these it keeps.
        QTest::newRow("keeps two stop bits")
            << adjusting([](LineState& state) { state.cflag |= CSTOPB; });
        QTest::newRow("keeps hardware flow control")
            << adjusting([](LineState& state) { state.cflag |= CRTSCTS; });
        // These flags are in iflag, so a check of cflag and the speeds alone would miss this row.
        QTest::newRow("keeps XON/XOFF")
            << adjusting([](LineState& state) { state.iflag |= IXON | IXOFF; });
    }

    void refusedSettingsFailTheOpen()
    {
        QFETCH(SettingsWriter, driver);
        Machine machine;
        machine.board->SetSettings(DistinctiveSettings(B1200, 1200));
        // Read back and not taken from the line above, because a pty may alter what it is asked to
        // hold.
        const LineState before = machine.board->Settings();
        const int descriptors = OpenDescriptorCount();
        const int threads = ThreadCount();

        machine.writer = driver;
        PortConnection connection(machine.Environment());
        QCOMPARE(connection.OpenPort(), PortOutcome::PortFailed);
        QCOMPARE(connection.FailureReason(), NotEightNoneOne);
        QCOMPARE(connection.PortHandleState(), HandleState::Failed);
        QVERIFY(connection.HasWorker());

        // Released, and left as it was found.
        QCOMPARE(OpenDescriptorCount(), descriptors);
        // The first row never touches the line. In the other five the driver has written altered
        // settings by now, so equality needs the failed open to put the old ones back.
        QCOMPARE(machine.board->Settings(), before);
        connection.SendCommand(RelayCommand(3, true));
        QCOMPARE(machine.board->Read(1, 100), QByteArray());
        PortConnection other(machine.Environment());
        // Swapped after the environment was handed out, so this open succeeds only if the
        // environment looks up the writer when it is used.
        machine.writer = WriteLineState;
        QCOMPARE(other.OpenPort(), PortOutcome::PortOpened);
        other.ClosePort();

        // The close of the other connection has logged a wait too; clearing leaves only the wait
        // of the failed one.
        machine.waits.clear();
        connection.ClosePort();
        QCOMPARE(machine.waits, std::vector{PortConnection::CloseWait});
        QCOMPARE(ThreadCount(), threads);
    }

    // A board that stopped reading: the close says how much never went, and what did go is
    // all there, in order.
    void closeTellsWhatNeverWent_data()
    {
        QTest::addColumn<int>("commands");
        QTest::newRow("a few, all taken") << 10;
        QTest::newRow("more than the kernel takes") << 8000;
    }

    void closeTellsWhatNeverWent()
    {
        QFETCH(int, commands);
        Machine machine;
        PortConnection connection(machine.Environment());
        QCOMPARE(connection.OpenPort(), PortOutcome::PortOpened);
        QByteArray sent;
        for (int i = 0; i < commands; ++i) {
            // Relays run from 1 to 16 and start over: i = 0 switches relay 1 on, i = 15 switches
            // relay 16 off, i = 16 is relay 1 on again.
            const CommandBytes command = RelayCommand(RelayNumber(i % 16 + 1), i % 2 == 0);
            connection.SendCommand(command);
            sent += command;
        }
        // Said in the log as well, never only in a number nobody reads.
        if (commands > 10)
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral(
                                     "^.+: [0-9]+ bytes of commands never reached the line$")));
        connection.ClosePort();
        // Read only after the close, since reading earlier would make room in the pty and let more
        // commands through.
        const QByteArray received = machine.board->ReadAvailable();
        QVERIFY(sent.startsWith(received));
        // What arrived is a prefix of what was sent, so the rest is a plain difference: 40000
        // bytes sent and 4000 received would have to give 36000.
        QCOMPARE(connection.UndeliveredAtClose(), sent.size() - received.size());
        QCOMPARE(connection.UndeliveredAtClose() > 0, commands > 10);
    }
};

QTEST_GUILESS_MAIN(ConnectionFaultsTest)
#include "tst_connectionfaults.moc"
