#include "HistoryJournal.h"
#include "StateSaver.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace quenvor::service;
using namespace std::chrono_literals;

namespace {

const QDateTime Base(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);

/// A state whose relays say which change it is: relay 1's "since" is Base plus `sequence` ms.
StateSaver::Snapshot snapshot(quint64 sequence, int boards = 1)
{
    StateSaver::Snapshot state;
    for (int b = 0; b < boards; ++b) {
        SavedRelays relays{};
        for (int i = 0; i < RelayCount; ++i) {
            relays[i].relay = i + 1;
            relays[i].known = true;
            relays[i].on = (sequence >> (i % 8)) & 1;
            relays[i].since = Base.addMSecs(qint64(sequence));
            relays[i].source = Source::Http;
        }
        state.insert(QStringLiteral("b%1").arg(b), relays);
    }
    return state;
}

/// The change the file holds; -1 when it holds none.
qint64 sequenceIn(const QString& fileName)
{
    const auto boards = StateStore(fileName).load().boards;
    if (!boards.contains(QStringLiteral("b0")))
        return -1;
    return Base.msecsTo(boards.value(QStringLiteral("b0"))[0].since);
}

/// The entry of change `sequence`: its time is Base plus `sequence` ms.
QList<HistoryEntry> entryOf(quint64 sequence)
{
    HistoryEntry entry;
    entry.time = Base.addMSecs(qint64(sequence));
    entry.board = QStringLiteral("b0");
    entry.relay = int(sequence % RelayCount) + 1;
    entry.to = sequence % 2 == 0;
    return {entry};
}

/// The changes whose entries the journal beside `fileName` holds, in its order.
QList<qint64> journalled(const QString& fileName)
{
    QList<qint64> sequences;
    for (const HistoryEntry& entry : HistoryJournal::load(fileName, 100000).entries)
        sequences << Base.msecsTo(entry.time);
    return sequences;
}

QList<qint64> range(qint64 first, qint64 last)
{
    QList<qint64> values;
    for (qint64 value = first; value <= last; ++value)
        values << value;
    return values;
}

QList<quint64> upTos(const QSignalSpy& spy)
{
    QList<quint64> values;
    for (const auto& arguments : spy)
        values << arguments.at(0).toULongLong();
    return values;
}

} // namespace

/// The saver's thread: one save per change when changes are slow, one for many in a flood,
/// reports on the owner's thread, failures retried, and nothing lost on a stop.
class StateSaverTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        file_ = dir_->filePath(QStringLiteral("state.json"));
    }

    void savesEachChangeWhenChangesAreSlow();
    void groupsChangesWhileASaveRuns();
    void flushWritesWhatWaitsAndReportsAtOnce();
    void failureIsReportedAndRetried();
    void destructionWritesWhatWaits();
    void anotherFileNameHasSlotsOfItsOwn();
    void groupedSavesKeepEveryEntry();
    void journalFailureDoesNotStopTheState();
    void journalFailureCarriesOnlyTheNewestEntries();
    void stateFailureDoesNotWriteEntriesTwice();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString file_;
};

void StateSaverTest::savesEachChangeWhenChangesAreSlow()
{
    StateSaver saver;
    QSignalSpy saved(&saver, &StateSaver::saved);
    QSignalSpy failed(&saver, &StateSaver::failed);
    for (quint64 sequence = 1; sequence <= 3; ++sequence) {
        saver.submit(sequence, file_, snapshot(sequence));
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), int(sequence), 10000);
        QCOMPARE(saved.constLast().at(0).toULongLong(), sequence);
        QCOMPARE(sequenceIn(file_), qint64(sequence));
    }
    QCOMPARE(saver.writes(), quint64(3));
    QCOMPARE(failed.size(), 0);
}

void StateSaverTest::groupsChangesWhileASaveRuns()
{
    constexpr quint64 Changes = 200;
    StateSaver saver;
    QSignalSpy saved(&saver, &StateSaver::saved);
    // Fifty boards make each save long beside a hand-over, as a flood of requests would.
    for (quint64 sequence = 1; sequence <= Changes; ++sequence)
        saver.submit(sequence, file_, snapshot(sequence, 50));
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty() && upTos(saved).constLast() == Changes, 20000);
    QCOMPARE(sequenceIn(file_), qint64(Changes));
    const QList<quint64> reported = upTos(saved);
    QVERIFY(std::is_sorted(reported.cbegin(), reported.cend()));
    QVERIFY(std::adjacent_find(reported.cbegin(), reported.cend()) == reported.cend());
    // The first save runs while the rest arrive; they are written together after it.
    qInfo("%llu changes, %llu saves, %lld reports", Changes, saver.writes(),
          qlonglong(reported.size()));
    QVERIFY2(saver.writes() < Changes / 2, qPrintable(QString::number(saver.writes())));
}

void StateSaverTest::flushWritesWhatWaitsAndReportsAtOnce()
{
    StateSaver saver;
    QSignalSpy saved(&saver, &StateSaver::saved);
    for (quint64 sequence = 1; sequence <= 50; ++sequence)
        saver.submit(sequence, file_, snapshot(sequence));
    saver.flush();
    // No event loop ran: the report came from flush() itself.
    QVERIFY(!saved.isEmpty());
    QCOMPARE(upTos(saved).constLast(), quint64(50));
    QCOMPARE(sequenceIn(file_), qint64(50));
    // A report still queued from the thread adds nothing.
    QTest::qWait(50);
    QCOMPARE(upTos(saved).constLast(), quint64(50));
    QCOMPARE(upTos(saved).count(quint64(50)), 1);
}

void StateSaverTest::failureIsReportedAndRetried()
{
    // A regular file where the directory should be: no one can save there, root included.
    const QString blocker = dir_->filePath(QStringLiteral("blocker"));
    const QString file = blocker + QStringLiteral("/state.json");
    auto block = [&] {
        QDir(blocker).removeRecursively();
        QFile f(blocker);
        return f.open(QIODevice::WriteOnly);
    };
    auto unblock = [&] { return QFile::remove(blocker) && QDir().mkpath(blocker); };
    QVERIFY(block());

    StateSaver saver(50ms);
    QSignalSpy saved(&saver, &StateSaver::saved);
    QSignalSpy failed(&saver, &StateSaver::failed);
    saver.submit(1, file, snapshot(1));
    QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 10000);
    QCOMPARE(failed.constFirst().at(0).toULongLong(), quint64(1));
    QVERIFY2(failed.constFirst().at(1).toString().contains(file),
             qPrintable(failed.constFirst().at(1).toString()));
    QCOMPARE(saved.size(), 0);

    // Tried again after the pause, with nothing newer to write.
    QVERIFY(unblock());
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), 10000);
    QCOMPARE(upTos(saved).constLast(), quint64(1));
    QCOMPARE(sequenceIn(file), qint64(1));
    QCOMPARE(failed.size(), 1);

    // A newer change that saves covers the failed one.
    QVERIFY(block());
    saver.submit(2, file, snapshot(2));
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, 10000);
    QCOMPARE(failed.constLast().at(0).toULongLong(), quint64(2));
    QVERIFY(unblock());
    saver.submit(3, file, snapshot(3));
    QTRY_VERIFY_WITH_TIMEOUT(upTos(saved).constLast() == 3, 10000);
    QCOMPARE(sequenceIn(file), qint64(3));
}

void StateSaverTest::destructionWritesWhatWaits()
{
    {
        StateSaver saver;
        for (quint64 sequence = 1; sequence <= 20; ++sequence)
            saver.submit(sequence, file_, snapshot(sequence, 10));
    }
    QCOMPARE(sequenceIn(file_), qint64(20));
}

void StateSaverTest::anotherFileNameHasSlotsOfItsOwn()
{
    // As after a reload that names another state file, and then the first one again.
    const QString other = dir_->filePath(QStringLiteral("other.json"));
    StateSaver saver;
    saver.submit(1, file_, snapshot(1));
    saver.submit(2, file_, snapshot(2));
    saver.flush();
    saver.submit(3, other, snapshot(3));
    saver.flush();
    saver.submit(4, file_, snapshot(4));
    saver.flush();
    QCOMPARE(sequenceIn(other), qint64(3));
    QCOMPARE(sequenceIn(file_), qint64(4));
    // Each file's slots go on from their own newest one.
    const auto slotSequence = [](const QString& name) {
        QFile file(name);
        QString problem;
        const auto slot = file.open(QIODevice::ReadOnly)
                              ? StateStore::decodeSlot(file.readAll(), problem)
                              : std::nullopt;
        return slot ? qint64(slot->sequence) : qint64(-1);
    };
    const auto names = StateStore::slotNames(file_);
    const qint64 a = slotSequence(names[0]);
    const qint64 b = slotSequence(names[1]);
    QCOMPARE(std::max(a, b), StateStore(file_).load().sequence);
    QCOMPARE(std::abs(a - b), qint64(1));
    QCOMPARE(StateStore(other).load().sequence, quint64(1));
}

void StateSaverTest::groupedSavesKeepEveryEntry()
{
    constexpr quint64 Changes = 200;
    StateSaver saver;
    QSignalSpy saved(&saver, &StateSaver::saved);
    for (quint64 sequence = 1; sequence <= Changes; ++sequence)
        saver.submit(sequence, file_, snapshot(sequence, 50), entryOf(sequence), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty() && upTos(saved).constLast() == Changes, 20000);
    // Snapshots were replaced while a save ran; none of their entries was.
    QVERIFY2(saver.writes() < Changes / 2, qPrintable(QString::number(saver.writes())));
    QCOMPARE(journalled(file_), range(1, Changes));

    // A smaller bound (after a reload) rewrites the journal to it, newest last.
    for (quint64 sequence = Changes + 1; sequence <= Changes + 30; ++sequence)
        saver.submit(sequence, file_, snapshot(sequence, 50), entryOf(sequence), 5);
    saver.flush();
    const QList<qint64> kept = journalled(file_);
    QVERIFY2(kept.size() >= 5 && kept.size() <= 10, qPrintable(QString::number(kept.size())));
    QCOMPARE(kept.sliced(kept.size() - 5), range(Changes + 26, Changes + 30));
    QCOMPARE(HistoryJournal::load(file_, 5).entries.size(), 5);
}

void StateSaverTest::journalFailureDoesNotStopTheState()
{
    // A directory where the journal should be: no one can append to it, root included.
    const QString journal = HistoryJournal::fileName(file_);
    QVERIFY(QDir().mkdir(journal));
    StateSaver saver(50ms);
    QSignalSpy saved(&saver, &StateSaver::saved);
    QSignalSpy failed(&saver, &StateSaver::failed);
    QSignalSpy historyFailed(&saver, &StateSaver::historyFailed);
    QSignalSpy historyWritten(&saver, &StateSaver::historyWritten);
    saver.submit(1, file_, snapshot(1), entryOf(1), 100);
    saver.flush();
    // The change is durable, so it is saved; the history's failure is said apart, once.
    QCOMPARE(upTos(saved), QList<quint64>{1});
    QCOMPARE(failed.size(), 0);
    QCOMPARE(sequenceIn(file_), qint64(1));
    QCOMPARE(historyFailed.size(), 1);
    QVERIFY2(historyFailed.constFirst().at(0).toString().contains(journal),
             qPrintable(historyFailed.constFirst().at(0).toString()));

    saver.submit(2, file_, snapshot(2), entryOf(2), 100);
    saver.flush();
    QCOMPARE(upTos(saved).constLast(), quint64(2));
    QCOMPARE(sequenceIn(file_), qint64(2));
    QCOMPARE(historyFailed.size(), 1);
    // The entries wait in the state: a restart takes them back from there.
    const StateStore::Loaded loaded = StateStore(file_).load();
    QList<qint64> carried;
    for (const HistoryEntry& entry : loaded.recent)
        carried << Base.msecsTo(entry.time);
    QCOMPARE(carried, range(1, 2));

    // Once the journal can be written, it gets every entry once, in order.
    QVERIFY(QDir().rmdir(journal));
    saver.submit(3, file_, snapshot(3), entryOf(3), 100);
    saver.flush();
    QCOMPARE(upTos(saved).constLast(), quint64(3));
    QCOMPARE(journalled(file_), range(1, 3));
    QCOMPARE(historyWritten.size(), 1);
    QCOMPARE(historyWritten.constFirst().at(0).toLongLong(), qint64(0));
    QCOMPARE(failed.size(), 0);
}

void StateSaverTest::journalFailureCarriesOnlyTheNewestEntries()
{
    const QString journal = HistoryJournal::fileName(file_);
    QVERIFY(QDir().mkdir(journal));
    StateSaver saver(50ms);
    QSignalSpy historyWritten(&saver, &StateSaver::historyWritten);
    const qint64 changes = StateSaver::CarriedWhileJournalFails + 40;
    for (qint64 change = 1; change <= changes; ++change) {
        saver.submit(quint64(change), file_, snapshot(quint64(change)), entryOf(quint64(change)),
                     1000);
    }
    saver.flush();
    QCOMPARE(sequenceIn(file_), changes);
    QCOMPARE(StateStore(file_).load().recent.size(), StateSaver::CarriedWhileJournalFails);

    QVERIFY(QDir().rmdir(journal));
    saver.submit(quint64(changes + 1), file_, snapshot(quint64(changes + 1)),
                 entryOf(quint64(changes + 1)), 1000);
    saver.flush();
    QCOMPARE(journalled(file_), range(41, changes + 1));
    QCOMPARE(historyWritten.size(), 1);
    QCOMPARE(historyWritten.constFirst().at(0).toLongLong(), qint64(40));
}

void StateSaverTest::stateFailureDoesNotWriteEntriesTwice()
{
    // The state's first slot cannot be written; the journal beside it can.
    const QString slot = StateStore::slotNames(file_)[0];
    QVERIFY(QDir().mkdir(slot));
    StateSaver saver(20ms);
    QSignalSpy saved(&saver, &StateSaver::saved);
    QSignalSpy failed(&saver, &StateSaver::failed);
    saver.submit(1, file_, snapshot(1), entryOf(1), 100);
    QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 10000);
    // Retried after each pause, the entry is in the journal once.
    QTRY_VERIFY_WITH_TIMEOUT(saver.writes() >= 4, 10000);
    QCOMPARE(journalled(file_), QList<qint64>{1});
    QCOMPARE(saved.size(), 0);

    QVERIFY(QDir().rmdir(slot));
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), 10000);
    QCOMPARE(upTos(saved).constLast(), quint64(1));
    saver.submit(2, file_, snapshot(2), entryOf(2), 100);
    saver.flush();
    QCOMPARE(journalled(file_), range(1, 2));
    QCOMPARE(sequenceIn(file_), qint64(2));
}

QTEST_GUILESS_MAIN(StateSaverTest)
#include "tst_statesaver.moc"
