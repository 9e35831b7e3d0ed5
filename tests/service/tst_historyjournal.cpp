#include "HistoryJournal.h"
#include "StateSaver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#endif

using namespace quenvor::service;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(HistoryEntry)

namespace {

const QDateTime Base(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
const QByteArray Absent("<absent>");

/// An entry that says which one it is: its time is Base plus `id` ms.
HistoryEntry entry(qint64 id)
{
    HistoryEntry e;
    e.time = Base.addMSecs(id);
    e.board = QStringLiteral("bench");
    e.relay = int(id % 16) + 1;
    if (id % 3 != 0)
        e.from = id % 3 == 1;
    e.to = id % 2 == 0;
    e.source = id % 5 == 0 ? Source::Timer : Source::Http;
    e.who = id % 5 == 0 ? QStringLiteral("pulse") : QString();
    e.client = id % 5 == 0 ? QString() : QStringLiteral("192.0.2.1");
    return e;
}

QList<HistoryEntry> entries(qint64 first, qint64 last)
{
    QList<HistoryEntry> list;
    for (qint64 id = first; id <= last; ++id)
        list << entry(id);
    return list;
}

QByteArray lines(qint64 first, qint64 last)
{
    QByteArray bytes;
    for (qint64 id = first; id <= last; ++id)
        bytes += HistoryJournal::encode(entry(id));
    return bytes;
}

QList<qint64> idsOf(const QList<HistoryEntry>& list)
{
    QList<qint64> ids;
    for (const HistoryEntry& e : list)
        ids << Base.msecsTo(e.time);
    return ids;
}

QList<qint64> range(qint64 first, qint64 last)
{
    QList<qint64> ids;
    for (qint64 id = first; id <= last; ++id)
        ids << id;
    return ids;
}

QByteArray contents(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : Absent;
}

bool writeFile(const QString& name, const QByteArray& bytes)
{
    if (bytes == Absent)
        return !QFile::exists(name) || QFile::remove(name);
    QFile file(name);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

/// A state whose relay 1 says which change it is (its "since" is Base plus `sequence` ms).
StateSaver::Snapshot snapshot(quint64 sequence)
{
    SavedRelays relays{};
    for (int i = 0; i < RelayCount; ++i) {
        relays[i].relay = i + 1;
        relays[i].known = true;
        relays[i].since = Base.addMSecs(qint64(sequence));
        relays[i].source = Source::Http;
    }
    return {{QStringLiteral("bench"), relays}};
}

constexpr char ChildArgument[] = "--append-until-killed";

/// The child of killedSaverLosesNothingReported: submits one change with one entry per turn of
/// its event loop, from `first` on, and prints each sequence as the saver reports it saved.
int appendUntilKilled(const QString& stateFile, quint64 first, int limit)
{
    StateSaver saver;
    QObject::connect(&saver, &StateSaver::saved, [](quint64 upTo) {
        std::printf("%llu\n", static_cast<unsigned long long>(upTo));
        std::fflush(stdout);
    });
    quint64 sequence = first;
    QTimer submitting;
    QObject::connect(&submitting, &QTimer::timeout, [&] {
        saver.submit(sequence, stateFile, snapshot(sequence), {entry(qint64(sequence))}, limit);
        ++sequence;
    });
    submitting.start(0);
    // Should the parent be gone, the child does not run on for ever.
    QTimer::singleShot(60s, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

} // namespace

/// The history journal: its line format, what a load makes of a damaged file, its bound, and
/// that no failure or kill loses or doubles an entry that was reported saved.
class HistoryJournalTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        state_ = dir_->filePath(QStringLiteral("state.json"));
        journal_ = HistoryJournal::fileName(state_);
    }

    void roundTrip_data();
    void roundTrip();
    void decodeRefuses_data();
    void decodeRefuses();
    void todaysFormatStillReads();
    void load_data();
    void load();
    void largeFileIsReadFromItsEnd();
    void unreadableFileIsReported();
    void appendKeepsTheNewestInOrder();
    void limitZeroWritesNothing();
    void tornLineIsCutBeforeAppending();
    void failedAppendLeavesTheFileAsItWas();
    void killedSaverLosesNothingReported();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString state_;
    QString journal_;
};

void HistoryJournalTest::roundTrip_data()
{
    QTest::addColumn<HistoryEntry>("entry");
    HistoryEntry full = entry(1);
    full.who = QStringLiteral("ops team");
    full.client = QStringLiteral("::ffff:192.0.2.9");
    HistoryEntry odd = entry(2);
    odd.board = QStringLiteral("garage \"door\"\n\\ ü 🚪");
    odd.who = QStringLiteral("line\nbreak");
    HistoryEntry old = entry(3);
    old.time = QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC);
    QTest::newRow("from unknown") << entry(3);
    QTest::newRow("from on") << entry(4);
    QTest::newRow("from off") << entry(5);
    QTest::newRow("who and client") << full;
    QTest::newRow("quotes, newlines, non-ASCII") << odd;
    QTest::newRow("epoch") << old;
    HistoryEntry wide = entry(7);
    wide.relay = 32; // a numato of 32
    QTest::newRow("relay 32") << wide;
    for (Source source : {Source::Http, Source::Cli, Source::Mqtt, Source::Web, Source::Timer,
                          Source::Policy, Source::Lease}) {
        HistoryEntry e = entry(6);
        e.source = source;
        QTest::newRow(qPrintable(sourceName(source))) << e;
    }
}

void HistoryJournalTest::roundTrip()
{
    QFETCH(HistoryEntry, entry);
    const QByteArray line = HistoryJournal::encode(entry);
    // One line, whatever the names hold.
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    QString problem;
    const auto read = HistoryJournal::decode(line.chopped(1), problem);
    QVERIFY2(read, qPrintable(problem));
    QCOMPARE(*read, entry);
    // Empty names are left out rather than written as "".
    QCOMPARE(line.contains("\"who\""), !entry.who.isEmpty());
    QCOMPARE(line.contains("\"client\""), !entry.client.isEmpty());
}

void HistoryJournalTest::decodeRefuses_data()
{
    QTest::addColumn<QByteArray>("line");
    const QByteArray good = HistoryJournal::encode(entry(1)).chopped(1);
    auto with = [&good](const char* from, const char* to) {
        QByteArray line = good;
        return line.replace(from, to);
    };
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("{\"time\":");
    QTest::newRow("an array") << QByteArray("[1,2]");
    QTest::newRow("zeros") << QByteArray(40, '\0');
    QTest::newRow("no time") << with("\"time\"", "\"tiem\"");
    QTest::newRow("time not a time") << with("2026-12-15T", "2026-13-15T");
    QTest::newRow("time without zone") << with(".001Z", ".001");
    QTest::newRow("time a number") << with("\"2026-12-15T08:00:00.001Z\"", "1765785600001");
    QTest::newRow("no board") << with("\"board\":\"bench\"", "\"board\":\"\"");
    QTest::newRow("relay 0") << with("\"relay\":2", "\"relay\":0");
    QTest::newRow("relay 33") << with("\"relay\":2", "\"relay\":33");
    QTest::newRow("relay 1.5") << with("\"relay\":2", "\"relay\":1.5");
    QTest::newRow("relay a string") << with("\"relay\":2", "\"relay\":\"2\"");
    QTest::newRow("from a string") << with("\"from\":true", "\"from\":\"on\"");
    QTest::newRow("no from") << with("\"from\":true,", "");
    QTest::newRow("to null") << with("\"to\":false", "\"to\":null");
    QTest::newRow("unknown source") << with("\"source\":\"http\"", "\"source\":\"ssh\"");
    QTest::newRow("client a number") << with("\"client\":\"192.0.2.1\"", "\"client\":1");
}

void HistoryJournalTest::decodeRefuses()
{
    QFETCH(QByteArray, line);
    QString problem;
    QVERIFY(!HistoryJournal::decode(line, problem));
    QVERIFY(!problem.isEmpty());
}

void HistoryJournalTest::todaysFormatStillReads()
{
    // A journal as today's service writes it, kept byte for byte: a change of format that
    // would make users' history unreadable fails here first.
    const QByteArray bytes = contents(QStringLiteral(QUENVOR_FIXTURES "/history-v1.history"));
    QVERIFY(bytes != Absent);
    QVERIFY(writeFile(journal_, bytes));
    const HistoryJournal::Loaded loaded = HistoryJournal::load(state_, 100);
    QVERIFY2(loaded.problem.isEmpty(), qPrintable(loaded.problem));
    QCOMPARE(loaded.entries.size(), 7);

    HistoryEntry first;
    first.time = Base.addMSecs(123);
    first.board = QStringLiteral("bench");
    first.relay = 1;
    first.to = true;
    first.source = Source::Http;
    first.who = QStringLiteral("ops");
    first.client = QStringLiteral("192.0.2.7");
    QCOMPARE(loaded.entries[0], first);
    QCOMPARE(loaded.entries[1].from, std::optional<bool>(true));
    QCOMPARE(loaded.entries[2].board, QStringLiteral("garage \"door\" ü"));
    QCOMPARE(loaded.entries[4].who, QStringLiteral("pulse"));
    QCOMPARE(loaded.entries[6].source, Source::Lease);

    // Written today, the same entries give the same bytes.
    QByteArray again;
    for (const HistoryEntry& e : loaded.entries)
        again += HistoryJournal::encode(e);
    QCOMPARE(again, bytes);
}

void HistoryJournalTest::load_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<qint64>>("ids"); ///< of the entries loaded, in order
    QTest::addColumn<bool>("problem");

    const QByteArray five = lines(1, 5);
    const QByteArray sixth = HistoryJournal::encode(entry(6));
    QTest::newRow("no file") << Absent << 10 << QList<qint64>() << false;
    QTest::newRow("empty file") << QByteArray() << 10 << QList<qint64>() << false;
    QTest::newRow("whole") << five << 10 << range(1, 5) << false;
    QTest::newRow("newest of more than the limit") << five << 3 << range(3, 5) << false;
    QTest::newRow("limit 0") << five << 0 << QList<qint64>() << false;
    QTest::newRow("torn: no newline") << five + sixth.chopped(1) << 10 << range(1, 5) << false;
    QTest::newRow("torn: half a line") << five + sixth.first(20) << 10 << range(1, 5) << false;
    QTest::newRow("torn: zeros where the line was")
        << five + QByteArray(sixth.size(), '\0') << 10 << range(1, 5) << false;
    QTest::newRow("torn: unreadable last line") << five + sixth.first(30) + '\n'
                                                << 10 << range(1, 5) << false;
    QTest::newRow("torn, and the limit reached before it")
        << five + sixth.first(20) << 2 << range(4, 5) << false;
    QTest::newRow("damaged line inside")
        << lines(1, 2) + "{\"time\":\n" + lines(3, 5) << 10 << range(1, 5) << true;
    QTest::newRow("empty line inside")
        << lines(1, 2) + "\n" + lines(3, 5) << 10 << range(1, 5) << true;
    QTest::newRow("damaged line inside, and torn")
        << lines(1, 2) + "garbage\n" + lines(3, 5) + sixth.first(9) << 10 << range(1, 5) << true;
    QTest::newRow("only a torn line") << sixth.chopped(1) << 10 << QList<qint64>() << false;
}

void HistoryJournalTest::load()
{
    QFETCH(QByteArray, file);
    QFETCH(int, limit);
    QFETCH(QList<qint64>, ids);
    QFETCH(bool, problem);
    QVERIFY(writeFile(journal_, file));
    const HistoryJournal::Loaded loaded = HistoryJournal::load(state_, limit);
    QCOMPARE(idsOf(loaded.entries), ids);
    QVERIFY2(loaded.problem.isEmpty() != problem, qPrintable(loaded.problem));
    if (problem)
        QVERIFY2(loaded.problem.contains(journal_), qPrintable(loaded.problem));
    // A load changes nothing.
    QCOMPARE(contents(journal_), file);
}

void HistoryJournalTest::largeFileIsReadFromItsEnd()
{
    // A hole of 70 MiB, then lines: only the end is read, and it is all the newest entries.
    QFile file(journal_);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(lines(1, 3)) > 0);
    QVERIFY(file.seek(70 * 1024 * 1024));
    QVERIFY(file.write("\n" + lines(10, 20)) > 0);
    file.close();
    const HistoryJournal::Loaded loaded = HistoryJournal::load(state_, 5);
    QCOMPARE(idsOf(loaded.entries), range(16, 20));
    QVERIFY2(loaded.problem.contains(QStringLiteral("64 MiB")), qPrintable(loaded.problem));

    // A writer still appends after the last whole line.
    HistoryJournal::Writer writer(state_);
    QString error;
    QVERIFY2(writer.append(entries(21, 21), 100, error), qPrintable(error));
    QCOMPARE(idsOf(HistoryJournal::load(state_, 3).entries), range(19, 21));
}

void HistoryJournalTest::unreadableFileIsReported()
{
    // A directory in its place: no history, a reason naming it, and no append.
    QVERIFY(QDir().mkdir(journal_));
    const HistoryJournal::Loaded loaded = HistoryJournal::load(state_, 10);
    QVERIFY(loaded.entries.isEmpty());
    QVERIFY2(loaded.problem.contains(journal_), qPrintable(loaded.problem));
    QString error;
    QVERIFY(!HistoryJournal::Writer(state_).append(entries(1, 1), 10, error));
    QVERIFY2(error.startsWith(QStringLiteral("cannot write %1: ").arg(journal_)),
             qPrintable(error));
}

void HistoryJournalTest::appendKeepsTheNewestInOrder()
{
    constexpr int Limit = 3;
    QString error;
    {
        HistoryJournal::Writer writer(state_);
        for (qint64 id = 1; id <= 10; ++id) {
            QVERIFY2(writer.append(entries(id, id), Limit, error), qPrintable(error));
            const int held = contents(journal_).count('\n');
            // Rewritten to the newest three once it holds more than twice that.
            QCOMPARE(held, id <= 2 * Limit ? int(id) : int(3 + (id - 7) % 4));
            QCOMPARE(idsOf(HistoryJournal::load(state_, Limit).entries),
                     range(std::max<qint64>(1, id - Limit + 1), id));
        }
        QCOMPARE(contents(journal_), lines(5, 10));
        // More at once than the bound: only the newest are written.
        QVERIFY2(writer.append(entries(11, 20), Limit, error), qPrintable(error));
        QCOMPARE(contents(journal_), lines(18, 20));
    }
    QVERIFY(!QFile::exists(journal_ + QStringLiteral(".new")));

    // After a restart the count goes on from the file.
    QVERIFY2(HistoryJournal::Writer(state_).append(entries(21, 23), Limit, error),
             qPrintable(error));
    QCOMPARE(contents(journal_).count('\n'), 6);
    QVERIFY2(HistoryJournal::Writer(state_).append(entries(24, 24), Limit, error),
             qPrintable(error));
    QCOMPARE(contents(journal_), lines(22, 24));
    // A larger bound read back gives what the file holds, oldest first.
    QCOMPARE(idsOf(HistoryJournal::load(state_, 100).entries), range(22, 24));
}

void HistoryJournalTest::limitZeroWritesNothing()
{
    QString error;
    HistoryJournal::Writer writer(state_);
    QVERIFY(writer.append(entries(1, 5), 0, error));
    QVERIFY(!QFile::exists(journal_));
    QVERIFY(writeFile(journal_, lines(1, 9)));
    QVERIFY(writer.append(entries(10, 12), 0, error));
    QCOMPARE(contents(journal_), lines(1, 9));
}

void HistoryJournalTest::tornLineIsCutBeforeAppending()
{
    // As a crash leaves it: the next entry must not be glued to the torn one.
    const QByteArray torn = HistoryJournal::encode(entry(3)).first(25);
    QVERIFY(writeFile(journal_, lines(1, 2) + torn));
    HistoryJournal::Writer writer(state_);
    QString error;
    QVERIFY2(writer.append(entries(4, 5), 100, error), qPrintable(error));
    QCOMPARE(contents(journal_), lines(1, 2) + lines(4, 5));
    const HistoryJournal::Loaded loaded = HistoryJournal::load(state_, 100);
    QCOMPARE(idsOf(loaded.entries), QList<qint64>({1, 2, 4, 5}));
    QVERIFY2(loaded.problem.isEmpty(), qPrintable(loaded.problem));
}

void HistoryJournalTest::failedAppendLeavesTheFileAsItWas()
{
#ifdef Q_OS_UNIX
    // A file size limit stops a write part way, root's too: the partial line must go.
    const QByteArray before = lines(1, 4);
    QVERIFY(writeFile(journal_, before));
    HistoryJournal::Writer writer(state_);
    QString error;
    QVERIFY2(writer.append(entries(5, 5), 100, error), qPrintable(error));
    const QByteArray saved = contents(journal_);

    struct rlimit original {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &original) == 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = original;
    small.rlim_cur = rlim_t(saved.size() + 30);
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    const bool appended = writer.append(entries(6, 8), 100, error);
    const bool again = writer.append(entries(6, 8), 100, error);
    const QByteArray after = contents(journal_);
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &original) == 0);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!appended);
    QVERIFY(!again);
    QVERIFY2(error.startsWith(QStringLiteral("cannot write %1: ").arg(journal_)),
             qPrintable(error));
    // The system's reason, not Qt's "Unknown error" for a write cut short.
    QVERIFY2(error.endsWith(qt_error_string(EFBIG)), qPrintable(error));
    QCOMPARE(after, saved);

    // The retry, once the disk takes it, writes each entry once and no torn line between.
    QVERIFY2(writer.append(entries(6, 8), 100, error), qPrintable(error));
    QCOMPARE(contents(journal_), lines(1, 8));
#else
    QSKIP("a file size limit is a Unix matter");
#endif
}

void HistoryJournalTest::killedSaverLosesNothingReported()
{
    constexpr int Limit = 500; // small enough to be rewritten many times while it runs
    quint64 next = 1;
    for (int round = 0; round < 3; ++round) {
        QProcess child;
        child.start(
            QCoreApplication::applicationFilePath(),
            {QLatin1String(ChildArgument), state_, QString::number(next), QString::number(Limit)});
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        QByteArray output;
        const auto reports = [&] {
            output += child.readAllStandardOutput();
            return output.count('\n');
        };
        // Killed at a point it does not choose, well into the stream of saves.
        QTRY_VERIFY_WITH_TIMEOUT(reports() >= 30 + round * 17, 30000);
        QCOMPARE(child.state(), QProcess::Running);
        child.kill();
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        reports();

        // The last whole line printed is the newest change reported saved.
        const QList<QByteArray> printed = output.first(output.lastIndexOf('\n')).split('\n');
        const quint64 reported = printed.constLast().toULongLong();
        QVERIFY(reported >= next);

        const HistoryJournal::Loaded loaded = HistoryJournal::load(state_, Limit);
        QVERIFY2(loaded.problem.isEmpty(), qPrintable(loaded.problem));
        const QList<qint64> ids = idsOf(loaded.entries);
        QVERIFY(!ids.isEmpty());
        const qint64 newest = ids.constLast();
        QVERIFY2(
            newest >= qint64(reported),
            qPrintable(
                QStringLiteral("%1 reported saved, %2 in the journal").arg(reported).arg(newest)));
        // Every entry there once, in order, with none missing before the newest.
        QCOMPARE(ids, range(std::max<qint64>(1, newest - Limit + 1), newest));
        // The state is at least as new as what was reported, and no newer than its entries:
        // they are written first.
        const auto boards = StateStore(state_).load().boards;
        QVERIFY(boards.contains(QStringLiteral("bench")));
        const qint64 stateSequence = Base.msecsTo(boards.value(QStringLiteral("bench"))[0].since);
        QVERIFY(stateSequence >= qint64(reported));
        QVERIFY(stateSequence <= newest);
        qInfo("round %d: %llu reported saved, %lld in the journal", round,
              static_cast<unsigned long long>(reported), newest);
        next = quint64(newest) + 1;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 5 && qstrcmp(argv[1], ChildArgument) == 0)
        return appendUntilKilled(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toULongLong(),
                                 QByteArray(argv[4]).toInt());
    HistoryJournalTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_historyjournal.moc"
