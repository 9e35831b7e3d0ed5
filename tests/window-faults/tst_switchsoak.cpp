// A long run of port switches through the window, half of them to names that fail in every way
// a name can: what the switches take from the process must all come back.
#include "Colours.h"
#include "PortSelector.h"
#include "PtyPair.h"
#include "PanelWidgets.h"
#include "MainWindow.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

/// Resident memory of this process, in bytes.
[[nodiscard]] qint64 ResidentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/statm");
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

/// Lock files for these ptys, wherever a serial port library may put them.
[[nodiscard]] int LockFilesFor(const std::vector<const PtyPair*>& ptys)
{
    QSet<QString> places;
    for (const QString& place :
         {QStringLiteral("/var/lock"), QStringLiteral("/run/lock"), QStringLiteral("/etc/locks"),
          QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
          QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
          QStandardPaths::writableLocation(QStandardPaths::TempLocation)}) {
        const QString canonical = QFileInfo(place).canonicalFilePath();
        if (!canonical.isEmpty())
            places.insert(canonical);
    }
    int count = 0;
    for (const QString& place : places)
        for (const PtyPair* pty : ptys)
            if (QFile::exists(place + QStringLiteral("/LCK..") +
                              QString::fromLatin1(pty->SlaveName()).replace('/', '_')))
                ++count;
    return count;
}

struct Counts {
    int descriptors;
    int threads;
    int workers;
    int lockFiles;
    qint64 resident;
};

} // namespace

class SwitchSoakTest : public QObject {
    Q_OBJECT
private slots:
    void thousandSwitchesGiveEverythingBack()
    {
        constexpr int Switches = 1000;
        PtyPair board;    // COM1, opens
        PtyPair held;     // COM2, another connection has it
        PtyPair stubborn; // COM3, does not take 14400 8N1
        const QString stubbornPath = stubborn.SlavePath();

        PortEnvironment environment;
        environment.listPorts = [&] {
            std::vector<SerialPortEntry> ports(3);
            ports[0].device = board.SlavePath();
            ports[1].device = held.SlavePath();
            ports[2].device = stubbornPath;
            return ports;
        };
        // ClosePort's 250 ms is a fixed wait by design; a thousand of them would only make this
        // run take over four minutes, so here it is a no-op.
        environment.sleep = [](std::chrono::milliseconds) {};
        environment.writeLineSettings = [stubbornPath](int fd, const LineState& state) {
            return QString::fromLocal8Bit(::ttyname(fd)) != stubbornPath &&
                   WriteLineState(fd, state);
        };
        PortConnection holder(environment);
        holder.PortName.Assign("COM2", 6);
        QCOMPARE(holder.OpenPort(), PortOutcome::PortOpened);

        // Not shown: painting would start Qt's own paint threads, which come and go as they like.
        MainWindow form(environment);
        auto* combo = form.findChild<PortSelector*>(QStringLiteral("ComboBox2"));
        auto* status = form.findChild<BevelPanel*>(QStringLiteral("Panel3"));

        // Every other switch fails, each time in another way.
        const struct {
            const char* name;
            QString reason;
        } failures[] = {
            {"COM2", QStringLiteral("in use by tst_switchsoak (pid %1)")
                         .arg(QCoreApplication::applicationPid())},
            {"COM3", "the port does not take 14400 8N1"},
            {"COM7", "no serial port COM7 on this machine"},
            {"null", "not a serial device"},
            {"", "no port name"},
            {"../etc", "not a valid port name"},
            {"ttyS", "no such device /dev/ttyS"},
        };
        int switches = 0;
        auto switchTo = [&](const QString& name) {
            combo->setEditText(name);
            form.SwitchPort();
            ++switches;
        };
        auto round = [&](int index) {
            switchTo(QStringLiteral("COM1"));
            QCOMPARE(status->colour(), clLime);
            const auto& failure = failures[std::size_t(index) % std::size(failures)];
            switchTo(QString::fromLatin1(failure.name));
            QCOMPARE(status->colour(), clRed);
            QCOMPARE(status->toolTip(), failure.reason);
        };
        const std::vector<const PtyPair*> ptys{&board, &held, &stubborn};
        auto counts = [&] {
            return Counts{OpenDescriptorCount(), ThreadCount(), IdleWorker::Running(),
                          LockFilesFor(ptys), ResidentBytes()};
        };

        // Qt sets up what it keeps for the whole run on the first few switches.
        for (int index = 0; index < 2 * int(std::size(failures)); ++index)
            round(index);
        QCOMPARE(LockFilesFor(ptys), 1); // only the holder's: the lock files are where we look
        switches = 0;
        // The holder's worker and the window's; a new one counts once its thread runs.
        QTRY_COMPARE(IdleWorker::Running(), 2);
        const Counts before = counts();

        for (int index = 0; switches < Switches; ++index)
            round(index);

        QTRY_COMPARE(IdleWorker::Running(), 2);
        const Counts after = counts();
        qInfo("%d switches, %d failed: descriptors %d -> %d, threads %d -> %d, workers %d -> %d, "
              "lock files %d -> %d, resident %lld -> %lld KiB",
              switches, switches / 2, before.descriptors, after.descriptors, before.threads,
              after.threads, before.workers, after.workers, before.lockFiles, after.lockFiles,
              static_cast<long long>(before.resident / 1024),
              static_cast<long long>(after.resident / 1024));
        QCOMPARE(switches, Switches);
        QCOMPARE(after.descriptors, before.descriptors);
        QCOMPARE(after.threads, before.threads);
        QCOMPARE(after.workers, before.workers);
        QCOMPARE(after.lockFiles, before.lockFiles);
        if (Sanitized) {
            qInfo("resident memory not judged: the sanitizer's own bookkeeping grows it");
        } else {
            QVERIFY2(after.resident - before.resident < 2 * 1024 * 1024,
                     qPrintable(QStringLiteral("grew by %1 KiB")
                                    .arg((after.resident - before.resident) / 1024)));
        }

        holder.ClosePort();
        form.close();
        QCOMPARE(LockFilesFor(ptys), 0);
    }
};

QTEST_MAIN(SwitchSoakTest)
#include "tst_switchsoak.moc"
