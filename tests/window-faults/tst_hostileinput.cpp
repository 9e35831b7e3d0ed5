// Names a user can type, or a machine can list, that lead nowhere good; ports that another
// user or another program has. Each must give red with a fitting reason, open nothing that is
// not a terminal, and never block.
#include "Colours.h"
#include "MainWindow.h"
#include "PanelWidgets.h"
#include "PortSelector.h"
#include "PtyPair.h"
#include "ShownForm.h"
#include "TestTools.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

const QString FailedStatus =
    QStringLiteral("Com Port is not opened |Still USB Relay Board is not connected ");
const QString OpenedStatus =
    QStringLiteral("Com Port is opened successfully|USB Relay Board conected and ready for usage");
const QString NotSerial = QStringLiteral("not a serial device");
const QString Invalid = QStringLiteral("not a valid port name");
const QString InUse = QStringLiteral("in use by another program");

/// Reports a FIFO being opened for reading, even by an open that would block for ever: a writer
/// that comes along lets such an open return.
class FifoGuard {
public:
    explicit FifoGuard(QString path)
        : path_(std::move(path)), watcher_([this] {
              while (!stop_) {
                  const int writer =
                      ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_NONBLOCK);
                  if (writer >= 0) {
                      opened_ = true;
                      ::close(writer);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~FifoGuard()
    {
        stop_ = true;
        watcher_.join();
    }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    [[nodiscard]] bool Opened() const { return opened_; }

private:
    QString path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::thread watcher_;
};

/// A machine whose serial ports are odd: COM1 is a pty, COM2 a regular file, COM3 a directory,
/// COM4 a FIFO and COM5 /dev/null. Any open of the file, the directory or the FIFO is seen.
struct OddMachine {
    OddMachine()
    {
        if (!files.isValid())
            qFatal("no temporary directory");
        QFile regular(RegularFile());
        if (!regular.open(QIODevice::WriteOnly) || regular.write("01+//") != 5)
            qFatal("cannot write %s", qPrintable(RegularFile()));
        regular.close();
        QDir(files.path()).mkdir(QStringLiteral("directory"));
        if (::mkfifo(QFile::encodeName(Fifo()).constData(), 0600) != 0)
            qFatal("cannot make a FIFO");
        watches = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const QString& path : {RegularFile(), Directory(), Fifo()})
            if (::inotify_add_watch(watches, QFile::encodeName(path).constData(), IN_OPEN) < 0)
                qFatal("cannot watch %s", qPrintable(path));
        guard = std::make_unique<FifoGuard>(Fifo());
    }
    ~OddMachine() { ::close(watches); }
    OddMachine(const OddMachine&) = delete;
    OddMachine& operator=(const OddMachine&) = delete;

    [[nodiscard]] QString RegularFile() const { return files.filePath(QStringLiteral("file")); }
    [[nodiscard]] QString Directory() const { return files.filePath(QStringLiteral("directory")); }
    [[nodiscard]] QString Fifo() const { return files.filePath(QStringLiteral("fifo")); }

    PortEnvironment Environment()
    {
        PortEnvironment environment;
        environment.listPorts = [this] {
            std::vector<SerialPortEntry> ports;
            for (const QString& device : {board.SlavePath(), RegularFile(), Directory(), Fifo(),
                                          QStringLiteral("/dev/null")}) {
                SerialPortEntry entry;
                entry.device = device;
                ports.push_back(entry);
            }
            return ports;
        };
        environment.sleep = [](std::chrono::milliseconds) {};
        return environment;
    }

    /// True when anything opened the file, the directory or the FIFO since the last call.
    [[nodiscard]] bool AnythingOpened()
    {
        char events[4096];
        bool seen = false;
        while (::read(watches, events, sizeof events) > 0)
            seen = true;
        return seen || guard->Opened();
    }

    QTemporaryDir files;
    PtyPair board;
    int watches = -1;
    std::unique_ptr<FifoGuard> guard;
};

/// The shown, active main window.
struct Window : ShownForm {
    explicit Window(PortEnvironment environment) : ShownForm(std::move(environment)) {}

    void Clear() const
    {
        combo->setFocus();
        QTest::keyClick(FocusedOrCombo(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(FocusedOrCombo(), Qt::Key_Backspace);
    }

    void Type(const QString& name) const
    {
        // The digits first: typing "pts/" first would pass through names such as "pts/1",
        // which may be another program's terminal.
        if (name.startsWith(QLatin1String("pts/"))) {
            TypeKeys(name.mid(4));
            QTest::keyClick(FocusedOrCombo(), Qt::Key_Home);
            TypeKeys(name.left(4));
        } else {
            TypeKeys(name);
        }
    }

    void TypeKeys(const QString& text) const
    {
        for (const QChar character : text) {
            if (character.unicode() > 0x20 && character.unicode() < 0x7f)
                QTest::keyClick(FocusedOrCombo(), char(character.unicode()));
            else // QTest's own key table knows printable ASCII only.
                QTest::sendKeyEvent(QTest::Click, FocusedOrCombo(),
                                    character.isPrint() ? Qt::Key(character.toUpper().unicode())
                                                        : Qt::Key_unknown,
                                    QString(character), Qt::NoModifier);
        }
    }

    void Paste(const QString& text) const
    {
        QGuiApplication::clipboard()->setText(text);
        QTest::keyClick(FocusedOrCombo(), Qt::Key_V, Qt::ControlModifier);
    }

    void VerifyShows(bool opened, const QString& reason) const
    {
        QCOMPARE(Status(), opened ? OpenedStatus : FailedStatus);
        QCOMPARE(status->colour(), opened ? clLime : clRed);
        QCOMPARE(status->toolTip(), opened ? QString() : reason);
    }

    void ChooseCom1() const
    {
        Clear();
        QTest::keyClick(FocusedOrCombo(), 'C');
    }
};

/// The machine's pts/99, when some other program has it.
[[nodiscard]] bool Taken(const QString& name)
{
    return name.startsWith(QLatin1String("pts/")) && QFile::exists(QStringLiteral("/dev/") + name);
}

} // namespace

class HostileInputTest : public QObject {
    Q_OBJECT

    static void table()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("pasted");      ///< entered with Ctrl+V rather than typed
        QTest::addColumn<QString>("shown");    ///< what the selector shows afterwards
        QTest::addColumn<QByteArray>("tried"); ///< the name of the selector's last switch
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("reason");         ///< for the name itself
        QTest::addColumn<QString>("selectorReason"); ///< for what the selector shows

        auto row = [](const char* title, const QString& name, const QString& reason) {
            // The field keeps no more than the six characters a port name takes.
            QTest::newRow(title) << name << false << name.left(6) << name.left(6).toLatin1()
                                 << reason.isEmpty() << reason << reason;
        };
        row("empty", QString(), QStringLiteral("no port name"));
        row(".", QStringLiteral("."), NotSerial);
        row("..", QStringLiteral(".."), Invalid);
        row("../etc", QStringLiteral("../etc"), Invalid);
        row("/etc/p", QStringLiteral("/etc/p"), QStringLiteral("not a device under /dev"));
        row("/dev/n", QStringLiteral("/dev/n"), QStringLiteral("no such device /dev/n"));
        row("COM0", QStringLiteral("COM0"), QStringLiteral("no serial port COM0 on this machine"));
        row("COM99", QStringLiteral("COM99"),
            QStringLiteral("no serial port COM99 on this machine"));
        // "COMn" is any case, so this one is the pty. The selector switched on the "c", which it
        // completed to "cOM1"; the rest only followed the entry.
        QTest::newRow("cOm1") << QStringLiteral("cOm1") << false << QStringLiteral("cOm1")
                              << QByteArray("cOM1") << true << QString() << QString();
        row("tty", QStringLiteral("tty"), NotSerial);
        row("ttyS", QStringLiteral("ttyS"), QStringLiteral("no such device /dev/ttyS"));
        row("pts/99", QStringLiteral("pts/99"), QStringLiteral("no such device /dev/pts/99"));
        row("space", QStringLiteral("tty S0"), Invalid);
        row("non-ASCII", QStringLiteral("COM\u00e9"), Invalid);
        row("seven characters, six kept", QStringLiteral("COM1234"),
            QStringLiteral("no serial port COM123 on this machine"));
        row("regular file as COM2", QStringLiteral("COM2"), NotSerial);
        row("directory as COM3", QStringLiteral("COM3"), NotSerial);
        row("FIFO as COM4", QStringLiteral("COM4"), NotSerial);
        row("/dev/null as COM5", QStringLiteral("COM5"), NotSerial);
        row("/dev/null by name", QStringLiteral("null"), NotSerial);
        row("directory by name", QStringLiteral("pts"), NotSerial);
        // A control byte cannot be typed into the field, but it can be pasted.
        const QString control = QStringLiteral("ttyS\u0001");
        QTest::newRow("control byte, typed")
            << control << false << QStringLiteral("ttyS") << QByteArray("ttyS") << false << Invalid
            << QStringLiteral("no such device /dev/ttyS");
        QTest::newRow("control byte, pasted")
            << control << true << control << control.toLatin1() << false << Invalid << Invalid;
        const QString del = QStringLiteral("\u007fCOM1");
        QTest::newRow("DEL, pasted")
            << del << true << del << del.toLatin1() << false << Invalid << Invalid;
    }

private slots:
    void namesThroughOpenPort_data() { table(); }
    void namesThroughOpenPort()
    {
        QFETCH(QString, name);
        QFETCH(bool, opened);
        QFETCH(QString, reason);
        if (Taken(name))
            QSKIP("another program has this pty");
        OddMachine machine;
        PortConnection connection(machine.Environment());
        // As the selector hands it over: at most six characters, 8-bit.
        connection.PortName.Assign(name.toLatin1(), 6);
        QCOMPARE(connection.OpenPort(), opened ? PortOutcome::PortOpened : PortOutcome::PortFailed);
        QCOMPARE(connection.FailureReason(), opened ? QString() : reason);
        QVERIFY2(!machine.AnythingOpened(), "something that is not a terminal was opened");
        connection.ClosePort();
    }

    void namesThroughTheSelector_data() { table(); }
    void namesThroughTheSelector()
    {
        QFETCH(QString, name);
        QFETCH(bool, pasted);
        QFETCH(QString, shown);
        QFETCH(QByteArray, tried);
        QFETCH(bool, opened);
        QFETCH(QString, selectorReason);
        if (Taken(name))
            QSKIP("another program has this pty");
        OddMachine machine;
        Window window(machine.Environment());
        window.VerifyShows(true, {});

        window.Clear();
        if (pasted)
            window.Paste(name);
        else
            window.Type(name);
        QCOMPARE(window.combo->currentText(), shown);
        QCOMPARE(window.form.connection().PortName.Text(), tried);
        window.VerifyShows(opened, selectorReason);
        QVERIFY2(!machine.AnythingOpened(), "something that is not a terminal was opened");

        // Nothing is stuck: the next choice opens the board again.
        window.ChooseCom1();
        window.VerifyShows(true, {});
    }

    void portOfAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, to give the pty to another user and to run as nobody");
        PtyPair pty;
        const QByteArray path = QFile::encodeName(pty.SlavePath());
        QVERIFY(::chown(path.constData(), 1, 1) == 0);
        QVERIFY(::chmod(path.constData(), 0600) == 0);
        QTemporaryDir place;
        const QString helper = CopyForEveryone(QStringLiteral(FAULTS_HELPER), place);

        QProcess nobody;
        nobody.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                      QStringLiteral("--clear-groups"), QStringLiteral("--"), helper,
                      QStringLiteral("show"), pty.SlavePath()});
        QVERIFY2(nobody.waitForFinished(60000), qPrintable(nobody.errorString()));
        QCOMPARE(nobody.exitStatus(), QProcess::NormalExit);
        QVERIFY2(nobody.exitCode() == 0, nobody.readAllStandardError().constData());
        // The pty's group is not dialout, so the reason says who owns it.
        QCOMPARE(QString::fromUtf8(nobody.readAllStandardOutput()).trimmed(),
                 FailedStatus + QStringLiteral("|#ff0000|permission denied: %1 belongs to "
                                               "daemon:daemon, mode 600")
                                    .arg(pty.SlavePath()));
    }

    void portHeldElsewhere_data()
    {
        QTest::addColumn<bool>("otherProcess");
        QTest::newRow("another connection") << false;
        QTest::newRow("another program") << true;
    }

    void portHeldElsewhere()
    {
        QFETCH(bool, otherProcess);
        OddMachine machine;
        std::unique_ptr<PortConnection> holder;
        QProcess program;
        if (otherProcess) {
            program.start(QStringLiteral(FAULTS_HELPER),
                          {QStringLiteral("hold"), machine.board.SlavePath()});
            QVERIFY(program.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine(), 30000);
            QCOMPARE(program.readLine(), QByteArray("opened\n"));
        } else {
            holder = std::make_unique<PortConnection>(machine.Environment());
            QCOMPARE(holder->OpenPort(), PortOutcome::PortOpened);
        }

        // The holder's lock file names it.
        const qint64 holderPid =
            otherProcess ? program.processId() : QCoreApplication::applicationPid();
        const QString holderName =
            otherProcess ? QStringLiteral("faults_helper") : QStringLiteral("tst_hostileinput");
        Window window(machine.Environment());
        window.VerifyShows(false,
                           QStringLiteral("in use by %1 (pid %2)").arg(holderName).arg(holderPid));
        QTest::mouseClick(window.form.findChild<QPushButton*>(QStringLiteral("Button23")),
                          Qt::LeftButton);

        // Once the other one lets go, choosing the port again opens it.
        if (otherProcess) {
            program.closeWriteChannel();
            QVERIFY(program.waitForFinished(30000));
            QCOMPARE(program.exitCode(), 0);
        } else {
            holder->ClosePort();
        }
        QCOMPARE(machine.board.ReadAvailable(), QByteArray());
        window.ChooseCom1();
        window.VerifyShows(true, {});
    }
};

QTEST_MAIN(HostileInputTest)
#include "tst_hostileinput.moc"
