/*
 * Drives a port connection through open, send and close on a pseudo-terminal, and checks the
 * effects from the pty's other end, the recorded waits or the process's thread count. Two helpers
 * make the environment a connection gets: one lists the pty as its port, the other lists no port,
 * and both can log the waits of a close while still waiting. Several tests open a second
 * connection on the same pty to show whether the port is held or free, which depends on the first
 * one having been closed.
 */
#include "PortConnection.h"
#include "PtyPair.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <asm/termbits.h>

#include <system_error>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

// Counts ClosePort's waits while still waiting for real.
struct WaitLog {
    std::vector<std::chrono::milliseconds> waits;
    // The returned function keeps a pointer to this log, so the log has to outlive the connection
    // using it; the tests declare it first for that reason.
    auto Sleeper()
    {
        return [this](std::chrono::milliseconds ms) {
            waits.push_back(ms);
            std::this_thread::sleep_for(ms);
        };
    }
};

// Without a log the environment keeps its default sleep. The log is borrowed, not owned.
PortEnvironment OnPty(const PtyPair& pty, WaitLog* log = nullptr)
{
    PortEnvironment environment;
    environment.listPorts = pty.AsCom1();
    if (log)
        environment.sleep = log->Sleeper();
    return environment;
}

// With an empty list the open fails while looking up the name, before there is a device to open.
PortEnvironment NoPorts(WaitLog* log = nullptr)
{
    PortEnvironment environment;
    environment.listPorts = [] { return std::vector<SerialPortEntry>{}; };
    if (log)
        environment.sleep = log->Sleeper();
    return environment;
}

} // namespace

class PortConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void opensAt14400EightNoneOne()
    {
        PtyPair pty;
        PortConnection connection(OnPty(pty));
        QCOMPARE(connection.OpenPort(), PortOutcome::PortOpened);
        QCOMPARE(connection.PortHandleState(), HandleState::Open);

        // Read while the port is open, because closing puts the earlier settings back.
        const LineState line = pty.Settings();
        QCOMPARE(line.ospeed, 14400u);
        QCOMPARE(line.ispeed, 14400u);
        // 14400 has no speed constant of its own, so the field must say BOTHER and the number
        // itself stands in ospeed and ispeed.
        QCOMPARE(line.cflag & CBAUD, std::uint32_t(BOTHER));
        QCOMPARE(line.cflag & CSIZE, std::uint32_t(CS8));
        QCOMPARE(line.cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        QCOMPARE(line.iflag & (IXON | IXOFF), 0u);
        // The 100 ms read time-out.
        QCOMPARE(line.cc[VMIN], 0);
        // VTIME counts tenths of a second. With VMIN at 0 a read returns after that time even if
        // no byte came.
        QCOMPARE(line.cc[VTIME], 1);
    }

    void secondOpenerIsRefused()
    {
        PtyPair pty;
        PortConnection first(OnPty(pty));
        PortConnection second(OnPty(pty));
        QCOMPARE(first.OpenPort(), PortOutcome::PortOpened);
        QCOMPARE(second.OpenPort(), PortOutcome::PortFailed);
        // Both connections live in this process, so the refusal names the test program itself. The
        // text holds the program's name and has to follow if the target is renamed.
        QCOMPARE(second.FailureReason(), QStringLiteral("in use by tst_portconnection (pid %1)")
                                             .arg(QCoreApplication::applicationPid()));

        first.ClosePort();
        // The refused connection is closed as well and then used again, which shows that a failed
        // open does not spoil the object.
        second.ClosePort();
        QCOMPARE(second.OpenPort(), PortOutcome::PortOpened);
    }

    void closeRestoresEarlierSettings_data()
    {
        QTest::addColumn<std::uint32_t>("cbaud");
        QTest::addColumn<std::uint32_t>("speed");
        QTest::newRow("standard 1200") << std::uint32_t(B1200) << 1200u;
        // No speed constant stands for 250000, so this row passes only if the numeric speeds are
        // saved and restored along with the flags.
        QTest::newRow("custom 250000") << std::uint32_t(BOTHER) << 250000u;
    }

    void closeRestoresEarlierSettings()
    {
        QFETCH(std::uint32_t, cbaud);
        QFETCH(std::uint32_t, speed);
        PtyPair pty;
        pty.SetSettings(DistinctiveSettings(cbaud, speed));
        const LineState before = pty.Settings();

        PortConnection connection(OnPty(pty));
        QCOMPARE(connection.OpenPort(), PortOutcome::PortOpened);
        // Makes sure the open really changed the line; otherwise the comparisons below would pass
        // with nothing restored.
        QCOMPARE(pty.Settings().ospeed, 14400u);
        connection.ClosePort();

        const LineState after = pty.Settings();
        QCOMPARE(after.cflag, before.cflag);
        QCOMPARE(after.iflag, before.iflag);
        QCOMPARE(after.ospeed, speed);
        QCOMPARE(after.ispeed, speed);
        // The open sets these two to 0 and 1, so 5 and 7 can only come from the saved settings.
        QCOMPARE(after.cc[VMIN], 5);
        QCOMPARE(after.cc[VTIME], 7);
    }

    void failedOpenStillStartsWorkerAndWaits()
    {
        WaitLog log;
        PortConnection connection(NoPorts(&log));
        QCOMPARE(connection.OpenPort(), PortOutcome::PortFailed);
        QCOMPARE(connection.FailureReason(), QStringLiteral("no serial port COM1 on this machine"));
        QCOMPARE(connection.PortHandleState(), HandleState::Failed);
        QVERIFY(connection.HasWorker());

        QElapsedTimer clock;
        // Started after the open, so that only the close is timed. The log shows the wait that was
        // asked for, the clock that it really took place.
        clock.start();
        connection.ClosePort();
        QVERIFY(clock.elapsed() >= 250);
        QCOMPARE(log.waits, std::vector{std::chrono::milliseconds(250)});
        QCOMPARE(connection.PortHandleState(), HandleState::None);
    }

    void emptyNameFails()
    {
        PtyPair pty;
        PortConnection connection(OnPty(pty));
        // The environment does list a port here, so the failure comes from the name alone.
        connection.PortName.Assign("", 6);
        QCOMPARE(connection.OpenPort(), PortOutcome::PortFailed);
        QCOMPARE(connection.FailureReason(), QStringLiteral("no port name"));
    }

    void workerEndsWithClose()
    {
        PtyPair pty;
        const int threadsBefore = ThreadCount();
        PortConnection connection(OnPty(pty));
        QCOMPARE(connection.OpenPort(), PortOutcome::PortOpened);
        // Retried, because the new thread may not have begun running when OpenPort returns. The
        // count after the close is compared once, without retrying, so ClosePort must not return
        // before the worker has ended.
        QTRY_COMPARE(IdleWorker::Running(), 1);
        QCOMPARE(ThreadCount(), threadsBefore + 1);

        connection.ClosePort();
        QVERIFY(!connection.HasWorker());
        QCOMPARE(IdleWorker::Running(), 0);
        QCOMPARE(ThreadCount(), threadsBefore);
    }

    void secondCloseDoesNothing()
    {
        PtyPair pty;
        WaitLog log;
        PortConnection connection(OnPty(pty, &log));
        QCOMPARE(connection.OpenPort(), PortOutcome::PortOpened);
        connection.ClosePort();
        connection.ClosePort();
        // One wait for two closes: the second finds nothing left to release and must not wait
        // again.
        QCOMPARE(log.waits.size(), std::size_t(1));

        // Released once and for all: someone else can have the port now.
        PortConnection other(OnPty(pty));
        QCOMPARE(other.OpenPort(), PortOutcome::PortOpened);
    }

    void refusedWorkerRaisesThreadCreationError()
    {
        PtyPair pty;
        PortEnvironment environment = OnPty(pty);
        // Throws what std::thread itself throws when the system has no thread to give. OpenPort
        // has to turn it into a ThreadCreationError whose text ends with the system's message for
        // EAGAIN.
        environment.startThread = [](std::function<void()>) -> std::thread {
            throw std::system_error(EAGAIN, std::generic_category());
        };
        PortConnection connection(environment);
        try {
            (void)connection.OpenPort();
            // Reached only if nothing was thrown; an exception of another type passes the catch
            // below and fails the test too.
            QFAIL("OpenPort returned");
        } catch (const ThreadCreationError& error) {
            QCOMPARE(QString::fromLatin1(error.what()),
                     QStringLiteral("Thread creation error: Resource temporarily unavailable"));
        }
        QVERIFY(!connection.HasWorker());
        // The handle keeps the open's result, so the next close still releases the port.
        QCOMPARE(connection.PortHandleState(), HandleState::Open);
        connection.ClosePort();
        PortConnection other(OnPty(pty));
        QCOMPARE(other.OpenPort(), PortOutcome::PortOpened);
    }

    void sendsNothingWithoutAPort()
    {
        PtyPair pty;
        PortConnection connection(NoPorts());
        QCOMPARE(connection.OpenPort(), PortOutcome::PortFailed);
        // Sent once after the failed open and once after the close, so both states without a port
        // have to take a command quietly.
        connection.SendCommand(RelayCommand(1, true));
        connection.ClosePort();
        connection.SendCommand(RelayCommand(2, true));
        QCOMPARE(pty.ReadAvailable(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(PortConnectionTest)
#include "tst_portconnection.moc"
