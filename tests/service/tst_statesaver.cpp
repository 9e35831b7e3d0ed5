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

QTEST_GUILESS_MAIN(StateSaverTest)
#include "tst_statesaver.moc"
