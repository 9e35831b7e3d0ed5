/*
 * Checks that relay states survive saves, restarts and damage when they are kept in two numbered
 * slot files beside a state file's name. The helpers build states that can be told apart by one
 * time offset, wrap them into slot bytes, cut or alter those bytes and put them on disk. The tests
 * then load or save through StateStore and read back the marker, the sequence and the files left
 * behind. Before each test row, init() makes a new temporary directory and new names, so no row
 * sees another's files. Other tests compare encoded bytes directly, against a fresh encoder or
 * against stored fixture slots.
 */
#include "StateStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quenvor::service;

namespace {

// In UTC, so encoded times end in "Z" whatever zone the test runs in; withChangedBody() searches
// for that text.
const QDateTime Base(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC);
// Stands for "no such file". An empty QByteArray cannot do this, because an empty file is a case
// of its own in load_data().
const QByteArray Absent("<absent>");

/// A state that says which one it is: relay 1's "since" is Base plus `marker` ms.
QHash<QString, SavedRelays> state(int marker)
{
    // The count is left as SavedRelays sets it; eachBoardKeepsItsCount() expects 16 for a board
    // built here.
    SavedRelays relays{};
    for (int i = 0; i < RelayCount; ++i) {
        relays[i].relay = i + 1;
        relays[i].known = true;
        // The low four bits of the marker repeat over the relays as their on state, so different
        // markers also differ here. Marker 5 is binary 0101: relays 1, 3, 5, 7 and so on are on,
        // the others off.
        relays[i].on = (marker >> (i % 4)) & 1;
        relays[i].since = Base.addMSecs(marker);
        relays[i].source = Source::Http;
    }
    return {{QStringLiteral("bench"), relays}};
}

/// A board of `count` relays, each with a state of its own (relay n is on where n is odd).
SavedRelays boardOf(int count)
{
    SavedRelays relays{};
    // Unlike in state(), the count is set here, because the tests need boards shorter and longer
    // than the default one.
    relays.count = count;
    for (int i = 0; i < count; ++i) {
        relays[i].relay = i + 1;
        relays[i].known = true;
        relays[i].on = i % 2 == 0;
        relays[i].since = Base.addSecs(i);
        relays[i].source = Source::Mqtt;
    }
    return relays;
}

/// The marker of a loaded state; -1 for an empty one.
int markerOf(const QHash<QString, SavedRelays>& boards)
{
    // An absent board gives -1, which no marker used here equals, so "nothing loaded" cannot pass
    // for a loaded state.
    if (!boards.contains(QStringLiteral("bench")))
        return -1;
    // The inverse of the addMSecs() in state(): a since of 08:00:00.040 gives marker 40. Relay 1
    // alone is read, as the relays of one state share the same time.
    return int(Base.msecsTo(boards.value(QStringLiteral("bench"))[0].since));
}

/// What the fixture slot of format 1 holds: every field and every source, two boards.
QHash<QString, SavedRelays> fixtureState()
{
    SavedRelays bench{};
    SavedRelays door{};
    // Every relay gets its number, but only those changed below become known. The rest check that
    // an unknown relay reads back as unknown.
    for (int i = 0; i < RelayCount; ++i) {
        bench[i].relay = i + 1;
        door[i].relay = i + 1;
    }
    const QList<Source> sources{Source::Http, Source::Cli,   Source::Mqtt,
                                Source::Web,  Source::Timer, Source::Policy};
    for (int i = 0; i < sources.size(); ++i) {
        RelayView& relay = bench[i];
        relay.known = true;
        relay.on = i % 2 == 0;
        // The milliseconds are not zero and differ by relay, 123 for relay 1 up to 128 for relay
        // 6, so a format that dropped or mixed up fractions of a second would be noticed.
        relay.since = Base.addMSecs(123 + i);
        relay.source = sources[i];
    }
    bench[0].failsafeAt = Base.addSecs(3600);
    bench[2].pulseUntil = Base.addMSecs(1500);
    // The last relay of the second board, with a time before Base, covers the far end of the list
    // and a date other than the one used elsewhere.
    door[15].known = true;
    door[15].on = true;
    door[15].since = Base.addDays(-2);
    door[15].source = Source::Http;
    // The quotes, the space and the non-ASCII letter in this name make the fixture cover escaping
    // and encoding of board names too.
    return {{QStringLiteral("bench"), bench}, {QStringLiteral("garage \"door\" ü"), door}};
}

/// What the fixture slot of format 2 holds besides: the deadlines a restart ends, on the boot's
/// clock, and a state owed to the board.
QHash<QString, SavedRelays> fixtureStateV2()
{
    QHash<QString, SavedRelays> boards = fixtureState();
    // A reference into the hash; it stays good because nothing is inserted into boards after this
    // line.
    SavedRelays& bench = boards[QStringLiteral("bench")];
    const QByteArray boot("6d1b7c2e-94a5-4f0e-b1d3-2c8e5a7f9b10");
    const std::chrono::microseconds baseOnBoot = std::chrono::hours(1); // Base on the boot clock
    bench[0].boot = boot;
    // The same instant as failsafeAt on the other clock: failsafeAt is Base plus one hour, and
    // Base is at one hour on the boot clock, so this is two hours.
    bench[0].failsafeDue = baseOnBoot + std::chrono::hours(1);
    bench[3].cycleUntil = Base.addMSecs(2500);
    bench[3].cycleLength = std::chrono::milliseconds(3000);
    bench[3].boot = boot;
    // Agrees with cycleUntil in the same way: 2.5 s after Base on both clocks.
    bench[3].cycleDue = baseOnBoot + std::chrono::milliseconds(2500);
    bench[4].leaseUntil = Base.addSecs(30);
    bench[5].owed = false;
    return boards;
}

// A whole, valid slot file: slot(3, 30) holds sequence 3 and the state with marker 30. Sequence
// and marker are chosen apart, so a test can tell which of them went wrong.
QByteArray slot(quint64 sequence, int marker)
{
    return StateStore::encodeSlot(sequence, StateStore::encode(state(marker)));
}

/// A slot whose write stopped after `keep` bytes, over what the file held before.
QByteArray torn(const QByteArray& before, const QByteArray& written, qsizetype keep)
{
    QByteArray bytes = before;
    // Replaces the first `keep` bytes by as many new ones, so the tail of the old file stays in
    // place behind them. `written` must have at least `keep` bytes.
    bytes.replace(0, keep, written.first(keep));
    return bytes;
}

// The header is the first line of a slot, its newline included, so this is also the offset of the
// body. Without a newline the result is 0.
qsizetype headerLength(const QByteArray& slotBytes)
{
    return slotBytes.indexOf('\n') + 1;
}

/// One digit of a time changed: still a good document, so only the checksum tells.
QByteArray withChangedBody(QByteArray bytes)
{
    // Works only on a slot of marker 50, whose times end in ".050Z"; the search starts behind the
    // header.
    const qsizetype at = bytes.indexOf(".050Z", headerLength(bytes));
    // Offset 3 from the dot is the last digit of the milliseconds, so .050 becomes .051. The
    // length stays the same, and the header's length field still fits.
    bytes[at + 3] = '1';
    return bytes;
}

// Replaces text in the header only and leaves the body as it was, so a refusal of the result is
// due to the header.
QByteArray withHeader(const QByteArray& bytes, const QByteArray& from, const QByteArray& to)
{
    const qsizetype end = headerLength(bytes);
    QByteArray header = bytes.first(end);
    header.replace(from, to);
    return header + bytes.sliced(end);
}

bool writeFile(const QString& name, const QByteArray& bytes)
{
    // Succeeds as well when there was nothing to remove, so a row can ask for an absent file in an
    // empty directory.
    if (bytes == Absent)
        return !QFile::exists(name) || QFile::remove(name);
    QFile file(name);
    // WriteOnly truncates, so no bytes of an earlier, longer file remain behind the new ones.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

/// The sequence a slot file holds; -1 when it holds no valid state.
qint64 sequenceIn(const QString& name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QString problem;
    const auto slot = StateStore::decodeSlot(file.readAll(), problem);
    // Goes through the same decoder as a load, so a torn or damaged slot counts as holding
    // nothing.
    return slot ? qint64(slot->sequence) : -1;
}

} // namespace

/// The two slots: which one a load uses, which one a save overwrites, and that no failed or
/// torn save takes away the last state saved.
class StateStoreTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and before each data row. Replacing dir_
    // deletes the previous directory with its files.
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        name_ = dir_->filePath(QStringLiteral("state.json"));
        slots_ = StateStore::slotNames(name_);
    }

    // Qt Test pairs a function with the one of the same name ending in _data, and runs it once for
    // each row that one adds.
    void load_data();
    void load();
    void savesAlternateAndGoOnAfterARestart();
    void oldSingleFileIsMigrated();
    void failedSaveKeepsTheLastState_data();
    void failedSaveKeepsTheLastState();
    void encoderWritesEveryChange_data();
    void encoderWritesEveryChange();
    void everyFormatStillReads_data();
    void everyFormatStillReads();
    void runningCycleAndLeaseAreSaved();
    void eachBoardKeepsItsCount_data();
    void eachBoardKeepsItsCount();
    void relayCountsAreOneToThirtyTwo_data();
    void relayCountsAreOneToThirtyTwo();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString name_;
    // Index 0 is the slot a first save into an empty directory writes; index 1 is the one after
    // it.
    std::array<QString, 2> slots_;
};

void StateStoreTest::load_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<QByteArray>("single"); ///< the older single-file form at the name itself
    QTest::addColumn<int>("marker");        ///< of the state loaded; -1 for an empty one
    QTest::addColumn<int>("sequence");
    QTest::addColumn<bool>("noted");    ///< a file was passed over, worth a log line
    QTest::addColumn<int>("keptAside"); ///< files moved aside as unusable (and reported)

    // Marker 40 is also that of b4. Where the single file and a slot stand together, the slot is
    // a3 with marker 30, so the two can still be told apart.
    const QByteArray old = StateStore::encode(state(40));
    const QByteArray a3 = slot(3, 30);
    const QByteArray b4 = slot(4, 40);
    const QByteArray a5 = slot(5, 50);
    // Sequence 0 means that no slot was loaded: also expected when the state comes from the single
    // file or when nothing is usable.
    QTest::newRow("nothing") << Absent << Absent << Absent << -1 << 0 << false << 0;
    QTest::newRow("only a") << a3 << Absent << Absent << 30 << 3 << false << 0;
    QTest::newRow("only b") << Absent << b4 << Absent << 40 << 4 << false << 0;
    QTest::newRow("both, b newer") << a3 << b4 << Absent << 40 << 4 << false << 0;
    QTest::newRow("both, a newer") << a5 << b4 << Absent << 50 << 5 << false << 0;
    // The file holds the header of 5, 100 bytes of its body and then the rest of 3's body. Its
    // length looks right, yet the body is a mixture, so slot 4 has to be loaded, with a note.
    QTest::newRow("newest torn: body cut short")
        << torn(a3, a5, headerLength(a5) + 100) << b4 << Absent << 40 << 4 << true << 0;
    QTest::newRow("newest torn: only the header written")
        << torn(a3, a5, headerLength(a5)) << b4 << Absent << 40 << 4 << true << 0;
    QTest::newRow("newest torn: new file cut short")
        << a3 << b4.first(headerLength(b4) + 100) << Absent << 30 << 3 << true << 0;
    // An empty file is passed over with a note, whereas an absent one, as in "only a", gives none.
    QTest::newRow("newest torn: new file empty")
        << a3 << QByteArray("") << Absent << 30 << 3 << true << 0;
    QTest::newRow("newest torn: a digit of the body changed")
        << withChangedBody(a5) << b4 << Absent << 40 << 4 << true << 0;
    QTest::newRow("newest torn: header damaged")
        << withHeader(a5, "quenvor-state", "quenvor-stat\x01") << b4 << Absent << 40 << 4 << true
        << 0;
    QTest::newRow("newest torn: length beyond the file")
        << withHeader(a5, " " + QByteArray::number(StateStore::encode(state(50)).size()) + " ",
                      " 99999 ")
        << b4 << Absent << 40 << 4 << true << 0;
    // encodeSlot() computes a matching header for this body, so the slot itself is whole and only
    // the unknown document version can make the load fall back to slot 4.
    QTest::newRow("newest not a state document, checksum right")
        << StateStore::encodeSlot(5, "{\"version\":" + QByteArray::number(StateStore::Version + 1) +
                                         ",\"boards\":{}}")
        << b4 << Absent << 40 << 4 << true << 0;
    QTest::newRow("newest of an unknown slot format")
        << withHeader(a5, "quenvor-state 1 ", "quenvor-state 2 ") << b4 << Absent << 40 << 4 << true
        << 0;
    // With no usable state left, both files are moved aside and reported as a problem instead of a
    // note.
    QTest::newRow("both unusable")
        << withChangedBody(a5) << QByteArray("garbage\n") << Absent << -1 << 0 << false << 2;
    QTest::newRow("one unusable, none other")
        << withChangedBody(a5) << Absent << Absent << -1 << 0 << false << 1;
    QTest::newRow("only the single file") << Absent << Absent << old << 40 << 0 << false << 0;
    // A torn first slot during migration: the single file still holds the state, so it is loaded
    // with sequence 0 and the slot is only noted.
    QTest::newRow("single file and a torn first slot")
        << a5.first(200) << Absent << old << 40 << 0 << true << 0;
    // Any valid slot goes before the single file: marker 30 is expected, not the 40 of the old
    // file.
    QTest::newRow("single file left beside a slot") << a3 << Absent << old << 30 << 3 << false << 0;
    QTest::newRow("single file corrupt")
        << Absent << Absent << QByteArray("{\"version\":1") << -1 << 0 << false << 1;
}

void StateStoreTest::load()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QByteArray, single);
    QFETCH(int, marker);
    QFETCH(int, sequence);
    QFETCH(bool, noted);
    QFETCH(int, keptAside);
    QVERIFY(writeFile(slots_[0], a));
    QVERIFY(writeFile(slots_[1], b));
    QVERIFY(writeFile(name_, single));

    const StateStore::Loaded loaded = StateStore(name_).load();
    QCOMPARE(markerOf(loaded.boards), marker);
    QCOMPARE(loaded.sequence, quint64(sequence));
    // The two sides differ exactly when a note is present and expected, or absent and not
    // expected.
    QVERIFY2(loaded.note.isEmpty() != noted, qPrintable(loaded.note));
    QCOMPARE(loaded.problem.isEmpty(), keptAside == 0);
    const QStringList aside = QDir(dir_->path()).entryList({QStringLiteral("*.corrupt-*")});
    QCOMPARE(aside.size(), keptAside);
    // Each name in the text contains the suffix once, so counting the suffix counts the files
    // reported.
    QCOMPARE(loaded.keptAsideAs.count(QStringLiteral(".corrupt-")), keptAside);
    if (keptAside > 0) {
        // Each file is named with its own problem, and none is left for the next load.
        for (const QString& file : aside)
            QVERIFY2(loaded.problem.contains(
                         dir_->filePath(file.section(QStringLiteral(".corrupt-"), 0, 0))),
                     qPrintable(loaded.problem));
        QVERIFY(!QFile::exists(slots_[0]) && !QFile::exists(slots_[1]));
        // A second load finds nothing to complain about, since the unusable files no longer have
        // the names it reads.
        QCOMPARE(StateStore(name_).load().problem, QString());
    }
    // A load changes nothing that it can use.
    if (keptAside == 0) {
        const StateStore::Loaded again = StateStore(name_).load();
        QCOMPARE(markerOf(again.boards), marker);
    }
}

void StateStoreTest::savesAlternateAndGoOnAfterARestart()
{
    QString error;
    {
        // The end of this block destroys the writer; a new one in the next block has only the
        // files to go by, as after a restart.
        StateStore::Writer writer(name_);
        QVERIFY2(writer.save(state(1), error), qPrintable(error));
        QCOMPARE(sequenceIn(slots_[0]), 1);
        QVERIFY(!QFile::exists(slots_[1]));
        QVERIFY2(writer.save(state(2), error), qPrintable(error));
        QCOMPARE(sequenceIn(slots_[0]), 1);
        QCOMPARE(sequenceIn(slots_[1]), 2);
        QVERIFY2(writer.save(state(3), error), qPrintable(error));
        QCOMPARE(sequenceIn(slots_[0]), 3);
        QCOMPARE(sequenceIn(slots_[1]), 2);
    }
    // Saves go to the slots only; nothing is created at the plain name.
    QVERIFY(!QFile::exists(name_));
    StateStore::Loaded loaded = StateStore(name_).load();
    QCOMPARE(markerOf(loaded.boards), 3);
    QCOMPARE(loaded.sequence, quint64(3));

    // After a restart the older slot is overwritten, never the newest.
    {
        StateStore::Writer writer(name_);
        QVERIFY2(writer.save(state(4), error), qPrintable(error));
        QCOMPARE(sequenceIn(slots_[0]), 3);
        QCOMPARE(sequenceIn(slots_[1]), 4);
    }
    {
        StateStore::Writer writer(name_);
        QVERIFY2(writer.save(state(5), error), qPrintable(error));
        QCOMPARE(sequenceIn(slots_[0]), 5);
        QCOMPARE(sequenceIn(slots_[1]), 4);
    }
    // A slot torn by a crash is the one written next, with the sequence after the valid one's.
    QFile file(slots_[0]);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // 100 bytes are left of slot 5, so slot 4 is the newest valid one.
    QVERIFY(file.resize(100));
    file.close();
    loaded = StateStore(name_).load();
    QCOMPARE(markerOf(loaded.boards), 4);
    {
        StateStore::Writer writer(name_);
        QVERIFY2(writer.save(state(6), error), qPrintable(error));
        // Sequence 5 is given out a second time: the torn slot that had it does not count, so the
        // new number is 4 + 1.
        QCOMPARE(sequenceIn(slots_[0]), 5);
        QCOMPARE(sequenceIn(slots_[1]), 4);
        // A smaller state shrinks the file, and the slot still reads back whole.
        QHash<QString, SavedRelays> none;
        // An empty state is a valid one: it takes sequence 6 in the second slot, and the bytes of
        // the longer state before it must not remain behind it.
        QVERIFY2(writer.save(none, error), qPrintable(error));
        QCOMPARE(sequenceIn(slots_[1]), 6);
        QVERIFY2(writer.save(state(7), error), qPrintable(error));
    }
    loaded = StateStore(name_).load();
    QCOMPARE(markerOf(loaded.boards), 7);
    QCOMPARE(loaded.sequence, quint64(7));
    QVERIFY(loaded.note.isEmpty());
}

void StateStoreTest::oldSingleFileIsMigrated()
{
    QVERIFY(writeFile(name_, StateStore::encode(state(9))));
    StateStore::Loaded loaded = StateStore(name_).load();
    QCOMPARE(markerOf(loaded.boards), 9);
    // Loading alone does not migrate: the old file must stay, as it is still the only copy of the
    // state.
    QVERIFY(QFile::exists(name_));

    // Kept until a slot holds the state, then removed.
    StateStore::Writer writer(name_);
    QString error;
    QVERIFY2(writer.save(loaded.boards, error), qPrintable(error));
    QVERIFY(!QFile::exists(name_));
    QCOMPARE(sequenceIn(slots_[0]), 1);
    QVERIFY2(writer.save(state(10), error), qPrintable(error));
    loaded = StateStore(name_).load();
    QCOMPARE(markerOf(loaded.boards), 10);
    // The single file had no sequence, so the first save took 1 and this second one took 2.
    QCOMPARE(loaded.sequence, quint64(2));
}

void StateStoreTest::failedSaveKeepsTheLastState_data()
{
    // Tells whether the case also works for root, whom directory permissions do not stop.
    QTest::addColumn<bool>("rootToo");
    // The second save has to make the second slot, and cannot.
    QTest::newRow("second slot is a directory") << true;
    QTest::newRow("directory not writable") << false;
}

void StateStoreTest::failedSaveKeepsTheLastState()
{
    QFETCH(bool, rootToo);
#ifdef Q_OS_UNIX
    // The copy runs under another user id, so it does not enter this branch again and goes on to
    // the real test below.
    if (!rootToo && ::geteuid() == 0) {
        // Root writes anyway: the case runs again in a copy of this test as nobody.
        QTemporaryDir place;
        QVERIFY(place.isValid());
        const QString copy = place.filePath(QStringLiteral("tst_statestore"));
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        // QTemporaryDir makes a directory only its owner may enter; the other user has to reach
        // and run the copy in it.
        QVERIFY(::chmod(QFile::encodeName(place.path()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(copy).constData(), 0755) == 0);
        QProcess nobody;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The copy makes temporary directories of its own, which have to be in a place the other
        // user may write to.
        environment.insert(QStringLiteral("TMPDIR"), QStringLiteral("/tmp"));
        nobody.setProcessEnvironment(environment);
        nobody.setProcessChannelMode(QProcess::MergedChannels);
        nobody.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                      QStringLiteral("--clear-groups"), QStringLiteral("--"), copy,
                      QStringLiteral("failedSaveKeepsTheLastState:directory not writable")});
        QVERIFY(nobody.waitForFinished(60000));
        const QByteArray output = nobody.readAll();
        QVERIFY2(nobody.exitStatus() == QProcess::NormalExit && nobody.exitCode() == 0,
                 output.constData());
        // A skipped case would also end with exit code 0. The three passes are initTestCase, the
        // one row and cleanupTestCase.
        QVERIFY2(output.contains("Totals: 3 passed, 0 failed, 0 skipped"), output.constData());
        return;
    }
#else
    if (!rootToo)
        QSKIP("permissions of a directory are a Unix matter");
#endif
    StateStore::Writer writer(name_);
    QString error;
    QVERIFY2(writer.save(state(1), error), qPrintable(error));
    if (rootToo) {
        QVERIFY(QDir().mkdir(slots_[1]));
    } else {
#ifdef Q_OS_UNIX
        // Without write permission no new file can be made here, but the existing first slot could
        // still be opened and overwritten.
        QVERIFY(::chmod(QFile::encodeName(dir_->path()).constData(), 0555) == 0);
#endif
    }
    QVERIFY(!writer.save(state(2), error));
    QVERIFY2(error.startsWith(QStringLiteral("cannot write %1: ").arg(slots_[1])),
             qPrintable(error));
    // A failed save must not move on to the other slot: that would overwrite state 1, the only
    // good one, and this save would succeed.
    QVERIFY(!writer.save(state(3), error));
    StateStore::Loaded loaded = StateStore(name_).load();
    QCOMPARE(markerOf(loaded.boards), 1);
    QVERIFY(loaded.problem.isEmpty());

    // Once the disk takes it again, saving goes on where it stopped.
    if (rootToo) {
        QVERIFY(QDir().rmdir(slots_[1]));
    } else {
#ifdef Q_OS_UNIX
        QVERIFY(::chmod(QFile::encodeName(dir_->path()).constData(), 0755) == 0);
#endif
    }
    QVERIFY2(writer.save(state(4), error), qPrintable(error));
    QCOMPARE(sequenceIn(slots_[0]), 1);
    // The failed saves used up no sequence: the first one that succeeds takes 2, in the slot they
    // had been meant for.
    QCOMPARE(sequenceIn(slots_[1]), 2);
    loaded = StateStore(name_).load();
    QCOMPARE(markerOf(loaded.boards), 4);
}

using Edit = std::function<void(QHash<QString, SavedRelays>&)>;
// Makes the function type known to Qt's metatype system, so that a data column can carry it.
Q_DECLARE_METATYPE(Edit)

void StateStoreTest::encoderWritesEveryChange_data()
{
    QTest::addColumn<Edit>("edit");
    // Takes relay numbers from 1 and captures by value, because the edit runs only after this
    // function has returned.
    auto relay = [](int n, auto change) {
        return Edit([n, change](QHash<QString, SavedRelays>& boards) {
            change(boards[QStringLiteral("bench")][n - 1]);
        });
    };
    QTest::newRow("on") << relay(3, [](RelayView& r) { r.on = !r.on; });
    QTest::newRow("known") << relay(16, [](RelayView& r) { r.known = false; });
    // One millisecond is the smallest step the tests tell apart: 08:00:00.005 becomes
    // 08:00:00.006.
    QTest::newRow("since") << relay(1, [](RelayView& r) { r.since = r.since.addMSecs(1); });
    QTest::newRow("source") << relay(7, [](RelayView& r) { r.source = Source::Mqtt; });
    QTest::newRow("no source") << relay(7, [](RelayView& r) { r.source.reset(); });
    QTest::newRow("pulse") << relay(9, [](RelayView& r) { r.pulseUntil = Base.addSecs(5); });
    QTest::newRow("fail-safe") << relay(2, [](RelayView& r) { r.failsafeAt = Base.addSecs(9); });
    QTest::newRow("cycle") << relay(4, [](RelayView& r) { r.cycleUntil = Base.addSecs(2); });
    QTest::newRow("lease") << relay(5, [](RelayView& r) { r.leaseUntil = Base.addSecs(30); });
    QTest::newRow("board added") << Edit([](QHash<QString, SavedRelays>& boards) {
        boards.insert(QStringLiteral("pump \"2\""), boards.value(QStringLiteral("bench")));
    });
    QTest::newRow("board removed") << Edit(
        [](QHash<QString, SavedRelays>& boards) { boards.remove(QStringLiteral("bench")); });
}

// The encoder keeps each relay's text between saves: a change it missed would be saved as the
// old state, and lost at the next start.
void StateStoreTest::encoderWritesEveryChange()
{
    QFETCH(Edit, edit);
    QHash<QString, SavedRelays> boards = state(5);
    // A second board that no edit touches, so the encoder has to combine text it kept with text
    // that changed.
    boards.insert(QStringLiteral("other"), state(6).value(QStringLiteral("bench")));
    StateStore::Encoder encoder;
    // Fills the encoder with the old text first; without this call, the later one would have
    // nothing outdated to reuse.
    const QByteArray before = encoder.encode(boards);
    edit(boards);
    const QByteArray after = encoder.encode(boards);
    QVERIFY(after != before);
    QCOMPARE(after, StateStore::encode(boards)); // what a fresh encoder writes
    QString problem;
    const auto read = StateStore::decode(after, problem);
    QVERIFY2(read.has_value(), qPrintable(problem));
    QCOMPARE(read->keys().size(), boards.size());
    // Encoding what was read gives the same bytes again, so the change was not only written but
    // also read back.
    QCOMPARE(StateStore::encode(*read), after);
}

void StateStoreTest::everyFormatStillReads_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
}

void StateStoreTest::everyFormatStillReads()
{
    // A slot of every format the service has written, kept byte for byte: a change of format
    // that would set users' files aside as corrupt fails here first.
    QFETCH(int, version);
    QFile fixture(QStringLiteral(QUENVOR_FIXTURES "/state-v%1.json.a").arg(version));
    QVERIFY2(fixture.open(QIODevice::ReadOnly), qPrintable(fixture.errorString()));
    const QByteArray bytes = fixture.readAll();
    QString problem;
    const std::optional<StateStore::Slot> slot = StateStore::decodeSlot(bytes, problem);
    QVERIFY2(slot, qPrintable(problem));
    QCOMPARE(slot->sequence, quint64(7));
    // Format 1 has no fields for what fixtureStateV2() adds, so its slot is compared with the
    // plain state, where these keep their defaults.
    const QHash<QString, SavedRelays> expected = version == 1 ? fixtureState() : fixtureStateV2();
    QCOMPARE(slot->boards.keys().size(), expected.size());
    for (auto board = expected.cbegin(); board != expected.cend(); ++board) {
        QVERIFY2(slot->boards.contains(board.key()), qPrintable(board.key()));
        const SavedRelays read = slot->boards.value(board.key());
        QCOMPARE(read.count, 16); // today's board
        for (int i = 0; i < RelayCount; ++i) {
            const SavedRelay& got = read[i];
            const SavedRelay& want = board.value()[i];
            QCOMPARE(got.relay, want.relay);
            QCOMPARE(got.known, want.known);
            QCOMPARE(got.on, want.on);
            QCOMPARE(got.since, want.since);
            QCOMPARE(got.source, want.source);
            QCOMPARE(got.pulseUntil, want.pulseUntil);
            QCOMPARE(got.failsafeAt, want.failsafeAt);
            QCOMPARE(got.cycleUntil, want.cycleUntil);
            QCOMPARE(got.leaseUntil, want.leaseUntil);
            QCOMPARE(got.cycleLength, want.cycleLength);
            QCOMPARE(got.boot, want.boot);
            QCOMPARE(got.cycleDue, want.cycleDue);
            QCOMPARE(got.failsafeDue, want.failsafeDue);
            QCOMPARE(got.owed, want.owed);
        }
    }
    // Written today, the same state gives the same bytes.
    if (version == StateStore::Version)
        QCOMPARE(StateStore::encodeSlot(7, StateStore::encode(expected)), bytes);

    // And a start finds it where a state file's slot lives.
    QVERIFY(writeFile(slots_[0], bytes));
    const StateStore::Loaded loaded = StateStore(name_).load();
    QVERIFY2(loaded.problem.isEmpty(), qPrintable(loaded.problem));
    QCOMPARE(loaded.sequence, quint64(7));
    QCOMPARE(loaded.boards.size(), 2);
    QVERIFY(loaded.boards.value(QStringLiteral("bench"))[0].failsafeAt.has_value());
}

void StateStoreTest::runningCycleAndLeaseAreSaved()
{
    QHash<QString, SavedRelays> boards = state(3);
    SavedRelays& bench = boards[QStringLiteral("bench")];
    // Relay 2 gets only a cycle, relay 3 only a lease and relay 4 both, which makes two of each in
    // the document.
    bench[1].cycleUntil = Base.addMSecs(2500);
    bench[2].leaseUntil = Base.addSecs(30);
    bench[3].cycleUntil = Base.addSecs(1);
    bench[3].leaseUntil = Base.addSecs(60);
    QString error;
    QVERIFY2(StateStore::save(name_, boards, error), qPrintable(error));
    const StateStore::Loaded loaded = StateStore(name_).load();
    QVERIFY2(loaded.problem.isEmpty(), qPrintable(loaded.problem));
    const SavedRelays read = loaded.boards.value(QStringLiteral("bench"));
    for (int i = 0; i < RelayCount; ++i) {
        QCOMPARE(read[i].cycleUntil, bench[i].cycleUntil);
        QCOMPARE(read[i].leaseUntil, bench[i].leaseUntil);
    }

    // Only a relay with one running says so; a malformed end is refused like any other time.
    const QByteArray document = StateStore::encode(boards);
    QCOMPARE(document.count("\"cycleUntil\""), 2);
    QCOMPARE(document.count("\"leaseUntil\""), 2);
    QString problem;
    // Both leases become malformed, those of relays 3 and 4; the message is expected to name relay
    // 3.
    QVERIFY(!StateStore::decode(
        QByteArray(document).replace("\"leaseUntil\":\"2026", "\"leaseUntil\":\"soon"), problem));
    QVERIFY2(problem.contains(QStringLiteral("relay 3")), qPrintable(problem));
}

void StateStoreTest::eachBoardKeepsItsCount_data()
{
    QTest::addColumn<int>("relays");
    QTest::newRow("1 (modbus-rtu)") << 1;
    QTest::newRow("8 (lcus)") << 8;
    QTest::newRow("16 (today's board)") << 16;
    QTest::newRow("32 (numato)") << 32;
}

// A board's relays are saved and read back as many as it has, beside a board of today's 16: a
// state cut to 16, or padded to 32, would lose relays or invent them at the next start.
void StateStoreTest::eachBoardKeepsItsCount()
{
    QFETCH(int, relays);
    QHash<QString, SavedRelays> boards = state(9);
    boards.insert(QStringLiteral("typed"), boardOf(relays));
    // Set on the last relay, which a board cut short would lose first.
    boards[QStringLiteral("typed")][relays - 1].pulseUntil = Base.addSecs(7);
    QString error;
    QVERIFY2(StateStore::save(name_, boards, error), qPrintable(error));
    const StateStore::Loaded loaded = StateStore(name_).load();
    QVERIFY2(loaded.problem.isEmpty(), qPrintable(loaded.problem));
    QCOMPARE(loaded.boards.value(QStringLiteral("bench")).count, 16);
    const SavedRelays read = loaded.boards.value(QStringLiteral("typed"));
    QCOMPARE(read.count, relays);
    for (int i = 0; i < relays; ++i) {
        QCOMPARE(read[i].relay, i + 1);
        QCOMPARE(read[i].on, i % 2 == 0);
        QCOMPARE(read[i].since, Base.addSecs(i));
        QCOMPARE(read[i].source, std::optional(Source::Mqtt));
    }
    QCOMPARE(read[relays - 1].pulseUntil, std::optional(Base.addSecs(7)));

    // One encoder, the board's count changed between saves (a reconfigured board).
    StateStore::Encoder encoder;
    // The first count always differs from the second: 8 grows to 32, and 32 shrinks to 1, 8 or 16.
    // Text kept for relays that are gone must not appear in the second result.
    QHash<QString, SavedRelays> other{{QStringLiteral("typed"), boardOf(relays == 32 ? 8 : 32)}};
    (void)encoder.encode(other);
    other[QStringLiteral("typed")] = boardOf(relays);
    QCOMPARE(encoder.encode(other), StateStore::encode(other));
}

void StateStoreTest::relayCountsAreOneToThirtyTwo_data()
{
    QTest::addColumn<int>("relays");
    QTest::addColumn<bool>("read");
    QTest::newRow("none") << 0 << false;
    QTest::newRow("32") << 32 << true;
    QTest::newRow("33") << 33 << false;
}

void StateStoreTest::relayCountsAreOneToThirtyTwo()
{
    QFETCH(int, relays);
    QFETCH(bool, read);
    QByteArray document = "{\"version\":2,\"boards\":{\"bench\":{\"relays\":[";
    const QByteArray one = StateStore::encode({{QStringLiteral("bench"), boardOf(1)}});
    // Cuts the one relay object out of an encoded board: from the brace after the list's opening
    // bracket up to and including the brace before its closing one.
    const qsizetype start = one.indexOf("[{") + 1;
    const QByteArray relay = one.mid(start, one.indexOf("}]") + 1 - start);
    for (int i = 0; i < relays; ++i) {
        if (i > 0)
            document += ',';
        document +=
            QByteArray(relay).replace("\"relay\":1", "\"relay\":" + QByteArray::number(i + 1));
    }
    document += "]}}}\n";
    QString problem;
    const auto boards = StateStore::decode(document, problem);
    QCOMPARE(boards.has_value(), read);
    if (read)
        QCOMPARE(boards->value(QStringLiteral("bench")).count, relays);
    else
        QCOMPARE(problem, QStringLiteral("board \"bench\" does not have 1 to 32 relays"));
}
// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(StateStoreTest)
#include "tst_statestore.moc"
