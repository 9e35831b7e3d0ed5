/*
 * Runs the built quenvorctl as a separate process and judges it from outside: by exit status,
 * output text and the bytes that reach the other end of a pseudo-terminal. A typical test opens a
 * PtyPair, starts the program on the slave side, reads the master side and, once the program has
 * ended, compares the line settings or looks for a lock file. Where timing matters, bytes from the
 * program are awaited before a signal, an unplug or a rival program comes in. Parts that need
 * root, strace or an existing console device are skipped where these are absent.
 */
#include "PtyPair.h"
#include "RelayCommand.h"
#include "SerialLine.h"
#include "TestTools.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <asm/termbits.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

// Runs the built program to its end. No argument list here names a COMn port.
ProgramRun RunCtl(const QStringList& arguments)
{
    return RunProgram(QStringLiteral(QUENVORCTL_PATH), arguments, 20000);
}

/// Reads the master side at the pace of a 14400 8N1 line while `ctl` runs: 1,440 bytes a
/// second, taken in small reads. Stops after `bytes` when given, to stand for a board that
/// stops reading for good.
QByteArray PacedRead(PtyPair& pty, QProcess& ctl, qint64 bytes = -1)
{
    // At 8N1 a byte takes ten bits on the wire, with its start and stop bit, so 14400 baud carries
    // 1,440 bytes a second.
    constexpr qint64 BytesPerSecond = 1440;
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    // Without a limit this returns only when the program has ended; with one, the program may
    // still be running. Either way bytes can be left in the pty, which is why callers go on to
    // ReadAvailable().
    while (ctl.state() != QProcess::NotRunning && (bytes < 0 || received.size() < bytes)) {
        // The budget counts from the start of the call, not from the last read: after 100 ms 144
        // bytes are due, and with 100 already read 44 are allowed now. A late round thus catches
        // up and the average pace holds.
        qint64 allowed = clock.elapsed() * BytesPerSecond / 1000 - received.size();
        if (bytes >= 0)
            allowed = std::min<qint64>(allowed, bytes - received.size());
        if (allowed > 0)
            received += pty.ReadAtMost(allowed);
        // This is the pause between reads and also what lets QProcess notice the end: no event
        // loop runs here, so ctl.state() would otherwise not change.
        ctl.waitForFinished(10);
    }
    return received;
}

} // namespace

class QuenvorctlTest : public QObject {
    Q_OBJECT
private slots:
    // The out and err columns are regular expressions, searched for anywhere in the text unless a
    // row anchors them with ^ and $. In these rows status 2 stands for wrong arguments and 3 for a
    // device or service that cannot be used.
    void exitCodes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        // Every mode, action and variable, so that nobody has to read the source.
        QTest::newRow("help")
            << QStringList{"--help"} << 0
            << "(?s)quenvorctl list.*--url URL.*make-token.*pulse N TIME.*toggle N.*"
               "get \\[--json\\].*set N=on\\|off.*TIME: 500ms.*--cacert FILE.*--utc.*"
               "QUENVOR_URL .*QUENVOR_BOARD .*QUENVOR_TOKEN .*SSL_CERT_FILE .*"
               "Exit status:\n  0 .*\n  1 .*\n  2 .*\n  3 .*\n.*\n  128\\+N .*--wait <TIME>"
            << "";
        QTest::newRow("help through the service")
            << QStringList{"--url", "http://127.0.0.1:1", "--help"} << 0
            << "(?s)QUENVOR_URL.*QUENVOR_BOARD.*QUENVOR_TOKEN.*SSL_CERT_FILE.*Exit status:\n  0 "
               ".*\n  128\\+N .*--board <NAME>.*--cacert <FILE>.*--utc.*-v, --verbose"
            << "";
        // Nothing listens on port 1: the request is shown all the same, then why it failed.
        QTest::newRow("verbose through the service")
            << QStringList{"-v", "--url", "http://127.0.0.1:1", "get"} << 3
            << "^GET http://127.0.0.1:1/api/v1/boards\n  Connection refused\n$"
            << "^quenvorctl: cannot reach quenvord at http://127.0.0.1:1: Connection refused\n$";
        // A lease's time and actions are checked before the service is asked anything.
        QTest::newRow("lease without a unit")
            << QStringList{"--url", "http://127.0.0.1:1", "on", "3", "--lease", "30"} << 2 << ""
            << "^quenvorctl: --lease takes a time from 1s to 24h with its unit, such as 30s, "
               "1500ms or 5m, not \"30\"\nusage: .*\n$";
        QTest::newRow("lease under a second")
            << QStringList{"--url", "http://127.0.0.1:1", "on", "3", "--lease", "999ms"} << 2 << ""
            << "^quenvorctl: --lease takes a time from 1s";
        QTest::newRow("lease with a pulse")
            << QStringList{"--url", "http://127.0.0.1:1", "on", "3", "pulse", "4", "50", "--lease",
                           "30s"}
            << 2 << ""
            << "^quenvorctl: --lease goes with on N only\nusage: .*\n$";
        // Through the service a board may have up to 32 relays; the service knows its own count.
        QTest::newRow("history of relay 33")
            << QStringList{"--url", "http://127.0.0.1:1", "history", "33"} << 2 << ""
            << "^quenvorctl: relay must be 1 to 32, not \"33\"\nusage: .*\n$";
        QTest::newRow("version") << QStringList{"--version"} << 0
                                 << "^quenvorctl \\d+\\.\\d+\\.\\d+\n$"
                                 << "";
        QTest::newRow("no action") << QStringList{} << 2 << ""
                                   << "^quenvorctl: no action given\nusage: quenvorctl .*\n$";
        // /dev/null gives status 3 in a later row, so the 2 here shows that the relay number is
        // judged before the device is.
        QTest::newRow("relay out of range")
            << QStringList{"-p", "/dev/null", "on", "17"} << 2 << ""
            << "^quenvorctl: relay must be 1 to 16, not \"17\"\nusage: .*\n$";
        // A leading minus must not make the number pass for an option: the message has to be about
        // the relay, not about an unknown option as for --baud below.
        QTest::newRow("negative relay")
            << QStringList{"on", "-1"} << 2 << ""
            << "^quenvorctl: relay must be 1 to 16, not \"-1\"\nusage: .*\n$";
        QTest::newRow("negative pulse")
            << QStringList{"pulse", "3", "-5"} << 2 << ""
            << "^quenvorctl: a pulse's time must be above zero\nusage: .*\n$";
        QTest::newRow("zero pulse")
            << QStringList{"pulse", "3", "0"} << 2 << ""
            << "^quenvorctl: a pulse's time must be above zero\nusage: .*\n$";
        QTest::newRow("long device path")
            << QStringList{"-p", "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0", "on", "1"} << 3
            << ""
            << "^quenvorctl: /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0: no such device "
               "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0\n$";
        QTest::newRow("unknown option") << QStringList{"--baud", "9600"} << 2 << ""
                                        << "Unknown option 'baud'.\nusage: ";
        QTest::newRow("no such device") << QStringList{"-p", "/dev/qv-none", "on", "1"} << 3 << ""
                                        << "^quenvorctl: /dev/qv-none: no such device "
                                           "/dev/qv-none\n$";
        QTest::newRow("not a serial device") << QStringList{"-p", "/dev/null", "all-off"} << 3 << ""
                                             << "^quenvorctl: /dev/null: not a serial device\n$";
        QTest::newRow("outside /dev") << QStringList{"-p", "/tmp/ttyUSB0", "all-off"} << 3 << ""
                                      << "not a device under /dev";
    }

    void exitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const ProgramRun outcome = RunCtl(arguments);
        QCOMPARE(outcome.exitCode, exitCode);
        QVERIFY2(QRegularExpression(out).match(outcome.out).hasMatch(), qPrintable(outcome.out));
        QVERIFY2(QRegularExpression(err).match(outcome.err).hasMatch(), qPrintable(outcome.err));
        // An empty pattern matches any text, so the checks above prove nothing for such a row. An
        // empty column is therefore compared as exactly no output.
        if (out.isEmpty())
            QCOMPARE(outcome.out, QString());
        if (err.isEmpty())
            QCOMPARE(outcome.err, QString());
    }

    void putsTheCommandsOnTheLine_data()
    {
        QTest::addColumn<bool>("fullPath");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("shown");

        QTest::newRow("selector name") << false << QStringList{"on", "3", "off", "3", "all-on"}
                                       << QByteArray("03+//03-//on//") << QString();
        QTest::newRow("full path")
            << true << QStringList{"all-off", "on", "16"} << QByteArray("off//16+//") << QString();
        // With -v a command is shown as text and then as its bytes in hex: 0 is 30, 9 is 39, + is
        // 2b, - is 2d and / is 2f.
        QTest::newRow("pulse, shown")
            << false << QStringList{"-v", "pulse", "9", "20"} << QByteArray("09+//09-//")
            << "09+//  30 39 2b 2f 2f\n09-//  30 39 2d 2f 2f\n";
    }

    void putsTheCommandsOnTheLine()
    {
        QFETCH(bool, fullPath);
        QFETCH(QStringList, actions);
        QFETCH(QByteArray, line);
        QFETCH(QString, shown);

        PtyPair pty;
        const LineState before = pty.Settings();
        const QString port = fullPath ? pty.SlavePath() : QString::fromLatin1(pty.SlaveName());
        const ProgramRun outcome = RunCtl(QStringList{"-p", port} + actions);
        QCOMPARE(outcome.err, QString());
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.out, shown);
        // The program has ended, so all it wrote is there to read: exactly these bytes.
        QCOMPARE(pty.ReadAvailable(), line);
        QCOMPARE(pty.Settings(), before);
    }

    void portHeldElsewhere()
    {
        PtyPair pty;
        // The holder is this test process itself, which is why the message below must name
        // tst_quenvorctl and the test's own pid.
        QSerialPort holder(pty.SlavePath());
        QVERIFY(holder.open(QIODevice::ReadWrite));
        const ProgramRun outcome = RunCtl({"-p", QString::fromLatin1(pty.SlaveName()), "on", "1"});
        QCOMPARE(outcome.exitCode, 3);
        QCOMPARE(outcome.err, QStringLiteral("quenvorctl: %1: in use by tst_quenvorctl (pid %2)\n")
                                  .arg(QString::fromLatin1(pty.SlaveName()))
                                  .arg(QCoreApplication::applicationPid()));
        // The refusal has to come before anything is written; a byte here would have reached a
        // port that another program is using.
        QCOMPARE(pty.ReadAvailable(), QByteArray());
    }

    void consoleIsNeverOpened_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("reason");
        // These two are no serial line at all, which their device numbers already say.
        QTest::newRow("/dev/console") << "/dev/console"
                                      << "not a serial device";
        QTest::newRow("/dev/tty0") << "/dev/tty0"
                                   << "not a serial device";
        // The kernel lists the active consoles here, separated by spaces, so the rows depend on
        // the machine. simplified() takes off the line end that would otherwise stick to the last
        // name. If the file cannot be read, the two fixed rows remain.
        QFile active(QStringLiteral("/sys/class/tty/console/active"));
        if (active.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> names = active.readAll().simplified().split(' ');
            // tty0 already has its row above, with another reason. An empty file gives one empty
            // name, which would make a row for /dev/ itself.
            for (const QByteArray& name : names)
                if (!name.isEmpty() && name != "tty0")
                    QTest::newRow(name.constData())
                        << QStringLiteral("/dev/") + QString::fromLatin1(name)
                        << QStringLiteral("the system console");
        }
    }

    // Opening a real line raises DTR and RTS: the console is refused from what stat() and
    // /sys say, and the trace of the program shows no open of it.
    void consoleIsNeverOpened()
    {
        QFETCH(QString, device);
        QFETCH(QString, reason);
        if (!QFile::exists(device))
            QSKIP("no such device here");
        if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
            QSKIP("strace is not installed");
        QTemporaryDir place;
        const QString trace = place.filePath(QStringLiteral("trace"));
        QProcess ctl;
        // LeakSanitizer cannot run under a tracer; a sanitizer build still checks the rest.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":detect_leaks=0"));
        ctl.setProcessEnvironment(environment);
        // With -o the trace goes to its own file, so the standard error compared below is the
        // program's. strace ends with the exit status of the program it traced, which makes the
        // check for 3 possible. -f follows child processes too.
        ctl.start(QStringLiteral("strace"),
                  {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-e"),
                   QStringLiteral("trace=open,openat,openat2"), QStringLiteral("-o"), trace,
                   QStringLiteral(QUENVORCTL_PATH), QStringLiteral("-p"), device,
                   QStringLiteral("on"), QStringLiteral("1")});
        QVERIFY(ctl.waitForFinished(30000));
        QFile traced(trace);
        QVERIFY(traced.open(QIODevice::ReadOnly));
        const QByteArray calls = traced.readAll();
        // A dynamically linked program opens its libraries, so a trace without any open means that
        // tracing itself failed, and the check for the device would pass without proving anything.
        if (!calls.contains("openat(") && !calls.contains("open("))
            QSKIP("strace cannot trace here");
        QCOMPARE(QString::fromLocal8Bit(ctl.readAllStandardError()),
                 QStringLiteral("quenvorctl: %1: %2\n").arg(device, reason));
        QCOMPARE(ctl.exitCode(), 3);
        // strace prints paths in quotes. Searching with both quotes keeps /dev/tty1 from matching
        // /dev/tty10.
        QVERIFY2(!calls.contains('"' + QFile::encodeName(device) + '"'), calls.constData());
    }

    void signalEndsCleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("Ctrl+C") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("terminal closed") << SIGHUP;
    }

    // A pulse cut short still switches the relay off, and the line is left as it was found.
    void signalEndsCleanly()
    {
        QFETCH(int, signal);
        PtyPair pty;
        // Chosen settings go on before the snapshot is taken, so the comparison at the end would
        // show a program that left its own settings behind.
        pty.SetSettings(DistinctiveSettings(B1200, 1200));
        const LineState before = pty.Settings();
        QProcess ctl;
        ctl.start(QStringLiteral(QUENVORCTL_PATH),
                  {QStringLiteral("-p"), pty.SlavePath(), QStringLiteral("pulse"),
                   QStringLiteral("2"), QStringLiteral("30000"), QStringLiteral("on"),
                   QStringLiteral("3")});
        // The on command in hand proves that the port is open and the pulse is running. A signal
        // sent earlier could strike before there was a relay to switch off.
        QCOMPARE(pty.Read(5, 30000), QByteArray("02+//"));
        QVERIFY(QFile::exists(SerialLine::LockFilePath(pty.SlavePath())));
        ::kill(pid_t(ctl.processId()), signal);
        QVERIFY(ctl.waitForFinished(30000));
        // A program killed by the signal would count as CrashExit. NormalExit with 128 plus the
        // signal, so 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP, means that it caught the
        // signal and ended by itself.
        QCOMPARE(ctl.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ctl.exitCode(), 128 + signal);
        // Exactly one command may follow, the off that ends the pulse. "03+//" here would mean
        // that the batch went on after the signal.
        QCOMPARE(pty.ReadAvailable(), QByteArray("02-//"));
        QCOMPARE(pty.Settings(), before);
        QVERIFY(!QFile::exists(SerialLine::LockFilePath(pty.SlavePath())));

        // Changing to user 65534 takes root, so for other users the test ends here, passed on what
        // it has checked so far.
        if (::geteuid() != 0)
            return;
        // Nothing left behind stops a user without privileges either.
        QVERIFY(::chmod(QFile::encodeName(pty.SlavePath()).constData(), 0666) == 0);
        QTemporaryDir place;
        QProcess nobody;
        // The same port is used again, now as user and group 65534 without extra groups. A lock
        // file or setting left by the first run that shut this user out would make it fail.
        nobody.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                      QStringLiteral("--clear-groups"), QStringLiteral("--"),
                      CopyForEveryone(QStringLiteral(QUENVORCTL_PATH), place), QStringLiteral("-p"),
                      pty.SlavePath(), QStringLiteral("on"), QStringLiteral("1")});
        QVERIFY(nobody.waitForFinished(30000));
        QVERIFY2(nobody.exitCode() == 0, nobody.readAllStandardError().constData());
        QCOMPARE(pty.ReadAvailable(), QByteArray("01+//"));
    }

    void pacedLineGetsEverything_data()
    {
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<QByteArray>("expected");
        QStringList pulses;
        QByteArray pulseBytes;
        // i % 16 + 1 goes round the relays: 0 gives 1, 15 gives 16, and 16 gives 1 again. 3,000
        // pulses make 6,000 commands of 5 bytes, 30,000 bytes in all, which take close to 21
        // seconds at the reader's pace.
        for (int i = 0; i < 3000; ++i) {
            const RelayNumber relay = RelayNumber(i % 16 + 1);
            pulses << QStringLiteral("pulse") << QString::number(relay) << QStringLiteral("1");
            pulseBytes += RelayCommand(relay, true) + RelayCommand(relay, false);
        }
        QStringList pairs;
        QByteArray pairBytes;
        // The commands differ in length here, 4 bytes for "on//" and 5 for "off//", so 1,500 pairs
        // give 13,500 bytes, a little over 9 seconds of reading.
        for (int i = 0; i < 1500; ++i) {
            pairs << QStringLiteral("all-on") << QStringLiteral("all-off");
            pairBytes += AllCommand(true) + AllCommand(false);
        }
        QTest::newRow("3,000 pulses") << pulses << pulseBytes;
        QTest::newRow("1,500 all-on/all-off pairs") << pairs << pairBytes;
    }

    // A line read at the pace of 14400 8N1: every byte arrives, in order, before a success.
    void pacedLineGetsEverything()
    {
        QFETCH(QStringList, actions);
        QFETCH(QByteArray, expected);
        PtyPair pty;
        QProcess ctl;
        ctl.start(QStringLiteral(QUENVORCTL_PATH), QStringList{"-p", pty.SlavePath()} + actions);
        QVERIFY(ctl.waitForStarted());
        QByteArray received = PacedRead(pty, ctl);
        // The program can end while its last bytes still sit in the pty, because the paced reader
        // is behind. Without this read the end of the batch would seem lost.
        received += pty.ReadAvailable();
        QCOMPARE(QString::fromLocal8Bit(ctl.readAllStandardError()), QString());
        QCOMPARE(ctl.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ctl.exitCode(), 0);
        QCOMPARE(received.size(), expected.size());
        QVERIFY(received == expected);
    }

    // A board that stops reading for good: no success, and the count of what it never got.
    void stoppedReaderIsReported()
    {
        PtyPair pty;
        pty.SetSettings(DistinctiveSettings(B1200, 1200));
        const LineState before = pty.Settings();
        QStringList arguments{QStringLiteral("-p"), pty.SlavePath()};
        QByteArray expected;
        for (int i = 0; i < 3000; ++i) {
            const RelayNumber relay = RelayNumber(i % 16 + 1);
            arguments << QStringLiteral("pulse") << QString::number(relay) << QStringLiteral("2");
            expected += RelayCommand(relay, true) + RelayCommand(relay, false);
        }
        QProcess ctl;
        ctl.start(QStringLiteral(QUENVORCTL_PATH), arguments);
        QVERIFY(ctl.waitForStarted());
        // Reads 1,000 bytes, which are 200 commands, and then no more. The pty's buffer fills up
        // and further writes stop going through, with most of the 30,000 bytes still to come.
        QByteArray received = PacedRead(pty, ctl, 1000);
        // The program has to give up by itself; the two minutes are only the test's own limit.
        QVERIFY(ctl.waitForFinished(120000));
        // What the kernel took stays readable after the program has gone.
        received += pty.ReadAvailable();
        QCOMPARE(ctl.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ctl.exitCode(), 3);
        // Together these two checks say that what arrived is a true beginning of the batch, with
        // nothing skipped, repeated or out of order before the stop.
        QVERIFY(received.size() < expected.size());
        QVERIFY(expected.startsWith(received));
        // A command cut short by the stop is not sent either.
        const qsizetype notSent = 6000 - received.size() / 5;
        // The 3,000 pulses are 6,000 commands of 5 bytes, and the whole-number division drops a
        // cut one. With 5,098 bytes received, for example, 1,019 commands arrived whole, 3 bytes
        // belong to a cut one, and 4,981 must be reported.
        QCOMPARE(QString::fromLocal8Bit(ctl.readAllStandardError()),
                 QStringLiteral("quenvorctl: %1: the line stopped taking bytes; %2 commands were "
                                "not sent\n")
                     .arg(pty.SlavePath())
                     .arg(notSent));
        QCOMPARE(pty.Settings(), before);
        QVERIFY(!QFile::exists(SerialLine::LockFilePath(pty.SlavePath())));
    }

    void signalStopsALongBatch_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("Ctrl+C") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("terminal closed") << SIGHUP;
    }

    // 8,000 actions would switch relays for half a minute: a signal ends them within about a
    // second, whole commands only, the line restored and no lock left.
    void signalStopsALongBatch()
    {
        QFETCH(int, signal);
        PtyPair pty;
        pty.SetSettings(DistinctiveSettings(B1200, 1200));
        const LineState before = pty.Settings();
        QStringList arguments{QStringLiteral("-p"), pty.SlavePath()};
        QByteArray expected;
        // 4,000 on/off pairs are 8,000 commands and 40,000 bytes, near 28 seconds at 1,440 bytes a
        // second, so a signal after the first second falls well inside the batch.
        for (int i = 0; i < 4000; ++i) {
            const RelayNumber relay = RelayNumber(i % 16 + 1);
            arguments << QStringLiteral("on") << QString::number(relay) << QStringLiteral("off")
                      << QString::number(relay);
            expected += RelayCommand(relay, true) + RelayCommand(relay, false);
        }
        QProcess ctl;
        ctl.start(QStringLiteral(QUENVORCTL_PATH), arguments);
        QVERIFY(ctl.waitForStarted());
        // This is about one second of reading: 1,500 bytes are 300 commands. The lock file checked
        // next shows that the program still holds the port when the signal goes out.
        QByteArray received = PacedRead(pty, ctl, 1500);
        QVERIFY(QFile::exists(SerialLine::LockFilePath(pty.SlavePath())));
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        ::kill(pid_t(ctl.processId()), signal);
        // Reading goes on at the same pace while the program winds up, so that a full buffer does
        // not hold it back. The call returns when the program has ended, and the time is taken
        // right after it, before the rest is read.
        received += PacedRead(pty, ctl);
        const qint64 took = sinceSignal.elapsed();
        received += pty.ReadAvailable();
        QCOMPARE(ctl.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ctl.exitCode(), 128 + signal);
        qInfo("ended %lld ms after the signal, %lld of %lld bytes sent", qlonglong(took),
              qlonglong(received.size()), qlonglong(expected.size()));
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
        // A quarter is 10,000 bytes: that covers the 1,500 read first, at most 2,880 more in the
        // two seconds allowed, and leaves room for what the pty still held at the end.
        QVERIFY(received.size() < expected.size() / 4);
        // A relay command is 5 bytes long, so a remainder would mean that the signal cut one in
        // the middle.
        QCOMPARE(received.size() % 5, 0);
        QVERIFY(expected.startsWith(received));
        QCOMPARE(pty.Settings(), before);
        QVERIFY(!QFile::exists(SerialLine::LockFilePath(pty.SlavePath())));
    }

    // Unplugged in the middle of a pulse: the board never got the off, nor what came after.
    void unplugCountsWhatWasNotSent()
    {
        PtyPair pty;
        QProcess ctl;
        ctl.start(QStringLiteral(QUENVORCTL_PATH),
                  {QStringLiteral("-p"), pty.SlavePath(), QStringLiteral("pulse"),
                   QStringLiteral("1"), QStringLiteral("30000"), QStringLiteral("on"),
                   QStringLiteral("2")});
        // The on has to arrive before the master closes, or the count below could be 3. Of the
        // three commands, the off of relay 1 and the on of relay 2 are then still to be sent.
        QCOMPARE(pty.Read(5, 30000), QByteArray("01+//"));
        pty.CloseMaster();
        QVERIFY(ctl.waitForFinished(30000));
        QCOMPARE(ctl.exitCode(), 3);
        QCOMPARE(QString::fromLocal8Bit(ctl.readAllStandardError()),
                 QStringLiteral("quenvorctl: %1: device disconnected; 2 commands were not sent\n")
                     .arg(pty.SlavePath()));
    }

    void unlockedHolderAsSeenUnprivileged_data()
    {
        QTest::addColumn<bool>("holderUnprivileged");
        QTest::addColumn<QString>("refusal");
        // Another user's descriptors are out of sight: nothing is guessed, the port is used.
        QTest::newRow("held by root") << false << QString();
        QTest::newRow("held by the same user") << true << "in use by sleep (pid %1)";
    }

    // /proc shows a user only its own processes' descriptors.
    void unlockedHolderAsSeenUnprivileged()
    {
        QFETCH(bool, holderUnprivileged);
        QFETCH(QString, refusal);
        if (::geteuid() != 0)
            QSKIP("needs root to run as nobody");
        PtyPair pty;
        QVERIFY(::chmod(QFile::encodeName(pty.SlavePath()).constData(), 0666) == 0);
        // Runs what follows as user and group 65534 with root's extra groups dropped. The closing
        // -- keeps setpriv from reading the command's options as its own.
        const QStringList asNobody{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                   QStringLiteral("--clear-groups"), QStringLiteral("--")};
        QProcess holder;
        // sleep gets the slave as its standard input and so holds it open without taking a lock.
        // Its descriptor is what can give it away.
        holder.setStandardInputFile(pty.SlavePath());
        if (holderUnprivileged)
            holder.start(QStringLiteral("setpriv"), asNobody + QStringList{"sleep", "600"});
        else
            holder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(holder.waitForStarted());
        // The holder is sleep itself once setpriv has exec'd it.
        const auto comm = [&holder] {
            QFile file(QStringLiteral("/proc/%1/comm").arg(holder.processId()));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        // setpriv keeps its pid when it turns into sleep, so the pid does not tell when that has
        // happened. Were the program started earlier, its refusal could name setpriv. An
        // unreadable comm file gives an empty name and is simply tried again.
        QTRY_COMPARE_WITH_TIMEOUT(comm(), QByteArray("sleep\n"), 30000);
        QTemporaryDir place;
        QProcess ctl;
        ctl.start(QStringLiteral("setpriv"),
                  asNobody + QStringList{CopyForEveryone(QStringLiteral(QUENVORCTL_PATH), place),
                                         "-p", pty.SlavePath(), "on", "1"});
        QVERIFY(ctl.waitForFinished(30000));
        const QString err = QString::fromLocal8Bit(ctl.readAllStandardError());
        if (refusal.isEmpty()) {
            QCOMPARE(err, QString());
            QCOMPARE(ctl.exitCode(), 0);
            QCOMPARE(pty.ReadAvailable(), QByteArray("01+//"));
        } else {
            // The two-argument arg() fills both places in one go, so nothing inside the inserted
            // texts is taken for a place to fill.
            QCOMPARE(err, QStringLiteral("quenvorctl: %1: %2\n")
                              .arg(pty.SlavePath(), refusal.arg(holder.processId())));
            QCOMPARE(ctl.exitCode(), 3);
            QCOMPARE(pty.ReadAvailable(), QByteArray());
        }
        holder.kill();
        holder.waitForFinished(30000);
    }

    // A holder that leaves no lock file and whose descriptors are out of sight, as quenvord
    // running as another user is: the message asks whether it is the service.
    void unseenHolderMayBeTheService()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run as nobody");
        PtyPair pty;
        QVERIFY(::chmod(QFile::encodeName(pty.SlavePath()).constData(), 0666) == 0);
        QProcess holder;
        holder.start(QStringLiteral("flock"), {pty.SlavePath(), "sleep", "600"});
        QVERIFY(holder.waitForStarted());
        // flock -n gives 1 when it cannot have the lock at once, which shows that the holder has
        // it. If a trial gets in first, the holder merely waits for it, having no -n of its own,
        // and a later trial finds the port locked.
        const auto locked = [&pty] {
            return QProcess::execute(QStringLiteral("flock"), {"-n", pty.SlavePath(), "true"}) == 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(locked(), 30000);
        QTemporaryDir place;
        QProcess ctl;
        // As user 65534 the program cannot look into root's processes: it can tell that the port
        // is locked, but not by whom, so the message names no pid.
        ctl.start(QStringLiteral("setpriv"),
                  {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                   CopyForEveryone(QStringLiteral(QUENVORCTL_PATH), place), "-p", pty.SlavePath(),
                   "on", "1"});
        QVERIFY(ctl.waitForFinished(30000));
        QCOMPARE(QString::fromLocal8Bit(ctl.readAllStandardError()),
                 QStringLiteral("quenvorctl: %1: in use by another program; is it held by "
                                "quenvord? then use --url URL\n")
                     .arg(pty.SlavePath()));
        QCOMPARE(ctl.exitCode(), 3);
        QCOMPARE(pty.ReadAvailable(), QByteArray());
        holder.kill();
        holder.waitForFinished(30000);
    }

    // Six at once, behind a seventh that holds the port for a while: each waits its turn.
    void waitersTakeTheirTurn()
    {
        PtyPair pty;
        QProcess holder;
        holder.start(QStringLiteral(QUENVORCTL_PATH),
                     {QStringLiteral("-p"), pty.SlavePath(), QStringLiteral("pulse"),
                      QStringLiteral("16"), QStringLiteral("1000")});
        // The waiters start only after the holder's first command is seen. Before that, one of
        // them could get the port first, and the check for "16-//" at the front would fail.
        QCOMPARE(pty.Read(5, 30000), QByteArray("16+//"));

        // QProcess can be neither copied nor moved, so the vector holds pointers and can grow
        // while the processes run.
        std::vector<std::unique_ptr<QProcess>> waiters;
        for (int relay = 1; relay <= 6; ++relay) {
            waiters.push_back(std::make_unique<QProcess>());
            waiters.back()->start(QStringLiteral(QUENVORCTL_PATH),
                                  {QStringLiteral("-p"), pty.SlavePath(), QStringLiteral("--wait"),
                                   QStringLiteral("5"), QStringLiteral("on"),
                                   QString::number(relay)});
        }
        QByteArray received;
        for (auto& waiter : waiters) {
            QVERIFY(waiter->waitForFinished(30000));
            QVERIFY2(waiter->exitCode() == 0, waiter->readAllStandardError().constData());
        }
        QVERIFY(holder.waitForFinished(30000));
        // Read only after all seven programs have ended. The pty kept the bytes in the order they
        // were written, so a waiter that broke in on the pulse would stand before "16-//".
        received = pty.ReadAvailable();
        // The holder's pulse ends first; then each waiter's command, once, in some order.
        QVERIFY2(received.startsWith("16-//"), received.constData());
        QCOMPARE(received.size(), 5 + 6 * 5);
        // With 35 bytes in all, one hit for each relay leaves no room for a command sent twice or
        // left out.
        for (RelayNumber relay = 1; relay <= 6; ++relay)
            QCOMPARE(received.count(RelayCommand(relay, true)), 1);
    }

    void waitHasAnEnd()
    {
        PtyPair pty;
        QProcess holder;
        // The pulse must outlast the --wait 1 of the second program, so that this one gives up
        // while the first is still running and can name it with its pid.
        holder.start(QStringLiteral(QUENVORCTL_PATH),
                     {QStringLiteral("-p"), pty.SlavePath(), QStringLiteral("pulse"),
                      QStringLiteral("16"), QStringLiteral("4000")});
        QCOMPARE(pty.Read(5, 30000), QByteArray("16+//"));
        const ProgramRun waited =
            RunCtl({QStringLiteral("-p"), pty.SlavePath(), QStringLiteral("--wait"),
                    QStringLiteral("1"), QStringLiteral("on"), QStringLiteral("1")});
        QCOMPARE(waited.exitCode, 3);
        QCOMPARE(waited.err, QStringLiteral("quenvorctl: %1: in use by quenvorctl (pid %2)\n")
                                 .arg(pty.SlavePath())
                                 .arg(holder.processId()));
        QVERIFY(holder.waitForFinished(30000));
        // Only the holder's own off is left to read: the program that gave up has written nothing.
        QCOMPARE(pty.ReadAvailable(), QByteArray("16-//"));
    }

    // A reader that goes away stops no action; the exit status tells of the lost output.
    void closedOutputStopsNothing()
    {
        PtyPair pty;
        QProcess shell;
        // bash gets the program and the port as $0 and $1, which spares quoting them inside the
        // script. true exits without reading, so the pipe loses its reader while the actions run.
        // PIPESTATUS[0] is the program's own status, where $? would be that of true.
        shell.start(QStringLiteral("bash"),
                    {QStringLiteral("-c"),
                     QStringLiteral("\"$0\" -v -p \"$1\" pulse 1 300 on 2 on 3 | true; "
                                    "echo ${PIPESTATUS[0]}"),
                     QStringLiteral(QUENVORCTL_PATH), pty.SlavePath()});
        QVERIFY(shell.waitForFinished(30000));
        QCOMPARE(shell.readAllStandardOutput(), QByteArray("1\n"));
        QCOMPARE(shell.readAllStandardError(), QByteArray("quenvorctl: cannot write the output\n"));
        // All three actions reached the line, the pulse with its off, although the text from -v
        // had no reader left.
        QCOMPARE(pty.ReadAvailable(), QByteArray("01+//01-//02+//03+//"));
    }
};

QTEST_GUILESS_MAIN(QuenvorctlTest)
#include "tst_quenvorctl.moc"
