// The panel's command line: read before any display is needed, and the options it gives.
#include "Colours.h"
#include "MainWindow.h"
#include "PanelCommandLine.h"
#include "PtyPair.h"
#include "StatusPanel.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <asm/termbits.h>

using namespace quenvor;
using namespace quenvor::testing;
using Action = PanelCommandLine::Action;

// Lets the enum be stored in a test table column. It has to stand at global scope, ahead of the
// first addColumn and QFETCH that use the type.
Q_DECLARE_METATYPE(PanelCommandLine::Action)

class PanelCommandLineTest : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the arguments after the program name and what the parser must answer. Run,
    // Help and Version go with exit status 0, and Refuse with 2.
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Action>("action");
        QTest::addColumn<int>("status");
        // A fragment to look for, not the whole text. An empty one is found in anything, so the
        // rows that run the panel do not check the text.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("port");

        QTest::newRow("none") << QStringList{} << Action::Run << 0 << QString() << QByteArray();
        QTest::newRow("help") << QStringList{"--help"} << Action::Help << 0
                              << "Usage: quenvor [options]" << QByteArray();
        QTest::newRow("-h") << QStringList{"-h"} << Action::Help << 0 << "--service URL"
                            << QByteArray();
        QTest::newRow("version") << QStringList{"--version"} << Action::Version << 0
                                 << "quenvor 9.8.7\n"
                                 << QByteArray();
        QTest::newRow("unknown") << QStringList{"--bogus"} << Action::Refuse << 2
                                 << "quenvor: unknown option \"--bogus\"; see quenvor --help\n"
                                 << QByteArray();
        // QApplication would take this option for itself, but the parser sees the arguments first
        // and knows only the panel's own.
        QTest::newRow("Qt's own option") << QStringList{"-reverse"} << Action::Refuse << 2
                                         << "unknown option \"-reverse\"" << QByteArray();
        QTest::newRow("argument") << QStringList{"COM2"} << Action::Refuse << 2
                                  << "unexpected argument \"COM2\"" << QByteArray();
        QTest::newRow("-p") << QStringList{"-p", "COM3"} << Action::Run << 0 << QString()
                            << QByteArray("COM3");
        // A device path is accepted as well as a COM name, and is handed on unchanged.
        QTest::newRow("--port=") << QStringList{"--port=/dev/ttyUSB0"} << Action::Run << 0
                                 << QString() << QByteArray("/dev/ttyUSB0");
        QTest::newRow("-p without a name") << QStringList{"-p"} << Action::Refuse << 2
                                           << "missing value after '-p'" << QByteArray();
        // A repeated option is an error; the later value does not quietly win.
        QTest::newRow("-p twice") << QStringList{"-p", "COM1", "-p", "COM2"} << Action::Refuse << 2
                                  << "--port is given twice" << QByteArray();
        // This name has 34 characters against a limit of 15; /dev/ttyUSB0 above, with 12, fits.
        QTest::newRow("-p too long")
            << QStringList{"-p", "/dev/no-such-device-by-a-long-name"} << Action::Refuse << 2
            << "longer than 15 characters" << QByteArray();
        QTest::newRow("-p and --service")
            << QStringList{"-p", "COM1", "--service", "http://127.0.0.1:8080"} << Action::Refuse
            << 2 << "--port and --service do not go together" << QByteArray();
        // --board has a meaning only together with a service, so on its own it is refused.
        QTest::newRow("--board alone") << QStringList{"--board", "bench"} << Action::Refuse << 2
                                       << "go with --service URL" << QByteArray();
        QTest::newRow("--service ftp") << QStringList{"--service", "ftp://host/"} << Action::Refuse
                                       << 2 << "http:// or https:// URL" << QByteArray();
        // An unreadable token file ends the start, with no falling back to another source for the
        // token.
        QTest::newRow("--token-file missing")
            << QStringList{"--service", "http://127.0.0.1:1", "--token-file", "/nonexistent/t"}
            << Action::Refuse << 2 << "cannot read the token file /nonexistent/t" << QByteArray();
    }

    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Action, action);
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(QByteArray, port);
        // The parser expects the program name first, as in argv. The version is passed in, so the
        // --version row can expect a number that does not depend on the build.
        const PanelCommandLine line =
            ParsePanelCommandLine(QStringList{"quenvor"} + arguments, QStringLiteral("9.8.7"));
        QCOMPARE(line.action, action);
        QCOMPARE(line.exitStatus, status);
        QVERIFY2(line.text.contains(text), qPrintable(line.text));
        QCOMPARE(line.port, port);
    }

    void serviceOptions()
    {
        // The directory and the token file in it are removed when the test ends, also after a
        // failed check.
        QTemporaryDir dir;
        QFile tokenFile(dir.filePath(QStringLiteral("token")));
        QVERIFY(tokenFile.open(QIODevice::WriteOnly));
        tokenFile.write("from-the-file\n");
        // Closing writes out the buffered text, so the parser finds the token on disk.
        tokenFile.close();

        const PanelCommandLine fromEnvironment = ParsePanelCommandLine(
            {"quenvor", "--service", "127.0.0.1:8080", "--board", "bench"}, "1", " env-token\n");
        QCOMPARE(fromEnvironment.action, Action::Run);
        QCOMPARE(fromEnvironment.service, QUrl(QStringLiteral("http://127.0.0.1:8080")));
        QCOMPARE(fromEnvironment.board, QStringLiteral("bench"));
        QCOMPARE(fromEnvironment.token, QByteArray("env-token"));

        // Both sources are given, and the file wins over the environment. Its closing newline is
        // not part of the token.
        const PanelCommandLine fromFile = ParsePanelCommandLine(
            {"quenvor", "--service", "http://h:1", "--token-file", tokenFile.fileName()}, "1",
            "env-token");
        QCOMPARE(fromFile.action, Action::Run);
        QCOMPARE(fromFile.token, QByteArray("from-the-file"));

        // A password inside the URL also wins over the environment. It is taken as the token and
        // cut out of the service URL, together with the user name, so it does not travel on in the
        // address.
        const PanelCommandLine inUrl = ParsePanelCommandLine(
            {"quenvor", "--service", "http://x:in-the-url@h:1/"}, "1", "env-token");
        QCOMPARE(inUrl.token, QByteArray("in-the-url"));
        QCOMPARE(inUrl.service, QUrl(QStringLiteral("http://h:1/")));
    }

    // The program itself, with no display of any kind: it answers and ends, never aborts.
    void withoutDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        // `out` must be the start of standard output, while `err` may stand anywhere in standard
        // error.
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::newRow("--help") << QStringList{"--help"} << 0 << QByteArray("Usage: quenvor")
                                << QByteArray();
        QTest::newRow("--version")
            << QStringList{"--version"} << 0 << QByteArray("quenvor ") << QByteArray();
        QTest::newRow("unknown") << QStringList{"--frobnicate"} << 2 << QByteArray()
                                 << QByteArray("unknown option \"--frobnicate\"");
        QTest::newRow("Qt's own") << QStringList{"-platform", "offscreen"} << 2 << QByteArray()
                                  << QByteArray("unknown option \"-platform\"");
    }

    void withoutDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QProcess panel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // These variables tell Qt which platform or display to use. With them gone the child
        // cannot borrow the test's own display, so creating a window would fail.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(QString::fromLatin1(name));
        panel.setProcessEnvironment(environment);
        panel.start(QStringLiteral(QUENVOR_PATH), arguments);
        // The child is ended and waited for before QFAIL, since QFAIL leaves the function.
        if (!panel.waitForFinished(30000)) {
            panel.kill();
            panel.waitForFinished();
            QFAIL("the panel did not end");
        }
        const QByteArray shownOut = panel.readAllStandardOutput();
        const QByteArray shownErr = panel.readAllStandardError();
        // Checked first, because the exit code means something only after a normal end; an abort
        // would show up here as a crash.
        QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
        QVERIFY2(panel.exitCode() == status, shownErr.constData());
        QVERIFY2(shownOut.startsWith(out), shownOut.constData());
        QVERIFY2(shownErr.contains(err), shownErr.constData());
        // An answer goes to standard output and a refusal to standard error. The stream that is
        // not used must stay empty.
        if (out.isEmpty())
            QVERIFY(shownOut.isEmpty());
        else
            QVERIFY(shownErr.isEmpty());
    }

    // -p opens the named port at start, set to the board's 14400 8N1, instead of COM1.
    void portOptionOpensThePort()
    {
        PtyPair pty;
        QProcess panel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The panel needs a platform to show its window; this one draws in memory and needs no
        // display.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        panel.setProcessEnvironment(environment);
        panel.start(QStringLiteral(QUENVOR_PATH), {"-p", pty.SlavePath()});
        QVERIFY(panel.waitForStarted());
        // A failed check returns from the function at once, so the guard is what stops the panel
        // in either case. It asks politely first and kills after ten seconds. It is declared after
        // `panel`, so it runs before the process object is destroyed.
        const auto stop = qScopeGuard([&panel] {
            panel.terminate();
            if (!panel.waitForFinished(10000)) {
                panel.kill();
                panel.waitForFinished();
            }
        });
        // The speed shows from outside that the panel has opened and set the port. Waiting also
        // stops if the panel quits, so an early exit does not cost the full 20 seconds; the next
        // check tells the two apart.
        QTRY_VERIFY_WITH_TIMEOUT(
            pty.Settings().ospeed == 14400 || panel.state() == QProcess::NotRunning, 20000);
        QCOMPARE(panel.state(), QProcess::Running);
        // The CSIZE mask picks out the character size bits, which must say eight data bits.
        QCOMPARE(pty.Settings().cflag & CSIZE, std::uint32_t(CS8));
    }

    // In the window: the port from the command line is the one opened and written to.
    void startPortIsOpenedAndUsed()
    {
        PtyPair pty;
        PortEnvironment environment;
        // No ports are listed, so the port can be found only through the path given at the start.
        environment.listPorts = [] { return std::vector<SerialPortEntry>{}; };
        environment.sleep = [](std::chrono::milliseconds) {};
        // The environment is moved into the window and must not be used here afterwards.
        MainWindow form(std::move(environment), WindowStart{pty.SlavePath().toLatin1(), nullptr});
        QCOMPARE(form.connection().PortHandleState(), HandleState::Open);
        QCOMPARE(form.findChild<QLabel*>(QStringLiteral("Label9"))->text(),
                 QStringLiteral("Com Port is opened successfully"));
        // The field keeps six characters; the name shows whole as its placeholder.
        QCOMPARE(form.findChild<QLineEdit*>()->placeholderText(), pty.SlavePath());
        // Button30 belongs to relay 5, so the command read back starts with 05.
        form.findChild<QPushButton*>(QStringLiteral("Button30"))->click();
        QCOMPARE(pty.Read(5), QByteArray("05+//"));
    }
};

// Supplies a QApplication for the test that builds a window in this process; the parser tests do
// not need it.
QTEST_MAIN(PanelCommandLineTest)
#include "tst_panelcommandline.moc"
