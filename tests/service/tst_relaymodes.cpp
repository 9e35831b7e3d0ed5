// Per-relay power-up, inverted relays, power cycles, interlock gaps, leases and the history, on
// the engine with a manual clock and a recording line.
#include "EngineFixture.h"
#include "LineQueue.h"
#include "ModelBoard.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace quenvor::service;
using namespace quenvor::testing;
using namespace std::chrono_literals;

namespace {

// The tests look the board up by this name but configure it as `config.boards[0]`, so both must
// mean the same board in the fixture.
const QString Bench = QStringLiteral("bench");

/// The line's bytes with the time each command was handed over, in ms since the clock's start.
struct TimedLine {
    // The lambda keeps this object's address, so an instance must stay where it was built while
    // the engine can still emit. Only commands sent after construction are recorded.
    explicit TimedLine(EngineFixture& f)
    {
        // With the engine as context and everything on one thread, the slot runs inside the emit,
        // so the clock is read at the moment of the hand-over.
        QObject::connect(&f.engine, &StateEngine::commandSent, &f.engine,
                         [this, &f](const QString&, const QByteArray& bytes) {
                             sent.append({std::chrono::duration_cast<std::chrono::microseconds>(
                                              f.clock.steady()),
                                          bytes});
                         });
    }
    /// When `bytes` was sent (the first time after `after`), or -1.
    [[nodiscard]] std::chrono::microseconds at(const QByteArray& bytes,
                                               std::chrono::microseconds after = -1us) const
    {
        // Entries are in order of sending, so the first match is the earliest. The comparison is
        // strict: passing an earlier result as `after` finds the next occurrence, and the default
        // of -1 still lets a command sent at time 0 match.
        for (const auto& [when, what] : sent) {
            if (what == bytes && when > after)
                return when;
        }
        // Zero is a valid time, so a missing command needs a negative value; callers test for `>=
        // 0us` before doing sums with it.
        return -1us;
    }
    // Joins the commands in order without their times, so that a whole exchange compares with one
    // literal.
    [[nodiscard]] QByteArray bytes() const
    {
        QByteArray all;
        for (const auto& item : sent)
            all += item.second;
        return all;
    }
    // Grows until a test clears it; clearing between phases keeps `at()` from finding a command of
    // an earlier phase.
    QList<std::pair<std::chrono::microseconds, QByteArray>> sent;
};

// Maps a letter of the `policies` column to a policy. Whatever is not 'o', 'f' or 'l' becomes
// Restore, '-' included, so the caller has to filter '-' out first to leave the board's own policy
// in force.
OnConnect policyOf(QChar c)
{
    switch (c.toLatin1()) {
    case 'o':
        return OnConnect::On;
    case 'f':
        return OnConnect::Off;
    case 'l':
        return OnConnect::Leave;
    default:
        return OnConnect::Restore;
    }
}

} // namespace

// Each test drives an engine built on a state file in a directory of its own. A restart is played
// by letting one fixture go out of scope and building a second on the same file, so what the
// second knows came through the disk. Expected bytes are what reaches the coils; the views give
// what the engine believes of the loads.
class RelayModesTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // the state file of another.
    void init()
    {
        // Replacing the pointer destroys the previous directory and its files.
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    // Qt Test pairs a function with its rows by the `_data` suffix, so the two names must change
    // together.
    void powerUpPerRelay_data();
    void powerUpPerRelay();
    void inversion_data();
    void inversion();
    void cycleIsOffThenOnAndCancelled();
    void cycleCutByARestartEndsOn();
    void cutDeadlineEndsWhateverThePolicy_data();
    void cutDeadlineEndsWhateverThePolicy();
    void cutCycleIsNotStretchedByTheClock_data();
    void cutCycleIsNotStretchedByTheClock();
    void interlockGapHoldsTheOnAndDropsAReversal();
    void leaseEndsUnlessRenewed();
    void leaseCutByARestartEndsOff();
    void historyRecordsWhoAndIsBounded();
    void historyLostFromTheJournalComesBackFromTheState();

private:
    // The path is the same throughout one test row, which is how two fixtures share a state. The
    // history journal lies beside it, under this name plus ".history".
    QString stateFile() const { return dir_->filePath(QStringLiteral("state.json")); }
    std::unique_ptr<QTemporaryDir> dir_;
};

// Both strings need one character for each of the 16 relays, as the test indexes them by relay
// without checking their length.
void RelayModesTest::powerUpPerRelay_data()
{
    // One character a relay: 'o' on, 'f' off, 'r' restore, 'l' leave, '-' the board's policy.
    QTest::addColumn<QString>("policies");
    QTest::addColumn<OnConnect>("board");
    // What was saved before: relay 1 on, relay 2 off, the rest never commanded.
    QTest::addColumn<QByteArray>("bytes");
    // After the start: '1' on, '0' off, '?' unknown.
    QTest::addColumn<QString>("after");

    // Relays 1 to 3 are switched on whatever was saved. The other 13 fall to the board's Restore,
    // which has nothing saved for them, so they are neither sent nor known.
    QTest::newRow("on over a saved on, off and unknown")
        << "ooo-------------" << OnConnect::Restore << QByteArray("01+//02+//03+//")
        << "111?????????????";
    QTest::newRow("off over a saved on, off and unknown")
        << "fff-------------" << OnConnect::Restore << QByteArray("01-//02-//03-//")
        << "000?????????????";
    // Relay 1 was saved on and relay 2 off, so both come back; relay 3 has no saved state and is
    // skipped. The board's Off covers 4 to 16. The offs go out before the on, which puts 01+ last.
    QTest::newRow("restore: the known ones only")
        << "rrr-------------" << OnConnect::Off
        << QByteArray("02-//04-//05-//06-//07-//08-//09-//10-//11-//12-//13-//14-//15-//16-//01+//")
        << "10?0000000000000";
    // Relays 1 and 2 have saved states, yet after a start under Leave they count as unknown: the
    // saved value is not taken for the coil's real position.
    QTest::newRow("leave: nothing sent, nothing known")
        << "ll--------------" << OnConnect::Restore << QByteArray() << "????????????????";
    // A leave among offs forbids the all-off, which would touch it.
    QTest::newRow("board off with one relay on and one left alone")
        << "-ol-------------" << OnConnect::Off
        << QByteArray("01-//04-//05-//06-//07-//08-//09-//10-//11-//12-//13-//14-//15-//16-//02+//")
        << "01?0000000000000";
}

// Saves a known on and a known off with one engine, then starts a second with the row's policies
// and checks both the bytes and the resulting view.
void RelayModesTest::powerUpPerRelay()
{
    QFETCH(QString, policies);
    QFETCH(OnConnect, board);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, after);
    {
        // The inner scope ends this engine before the next one opens the same state file.
        EngineFixture before(stateFile());
        // Leave makes the first start send nothing, so relays 3 to 16 stay never commanded, as the
        // rows assume.
        before.config.boards[0].onConnect = OnConnect::Leave;
        before.engine.start(before.config);
        QVERIFY(before.engine.setRelay(Bench, 1, true, Source::Http).ok());
        QVERIFY(before.engine.setRelay(Bench, 2, false, Source::Http).ok());
    }
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = board;
    // An entry left unset falls back to the board's policy, which is what '-' stands for.
    for (int i = 0; i < RelayCount; ++i) {
        if (policies.at(i) != QLatin1Char('-'))
            f.config.boards[0].relayOnConnect[i] = policyOf(policies.at(i));
    }
    f.engine.start(f.config);
    QCOMPARE(f.take(), bytes);
    // Reads a fresh view at each call, as it runs once after the start and once after the replug.
    const auto check = [&] {
        const BoardView view = *f.engine.board(Bench);
        for (int i = 0; i < RelayCount; ++i) {
            const QChar want = after.at(i);
            QVERIFY2(view.relays[i].known == (want != QLatin1Char('?')),
                     qPrintable(QString::number(i + 1)));
            // `on` is compared only for a known relay; for an unknown one the rows give no
            // expected value.
            if (view.relays[i].known)
                QCOMPARE(view.relays[i].on, want == QLatin1Char('1'));
        }
    };
    check();
    // A replug applies the same policies to what the start left.
    f.line.current->unplug();
    // By now the saved states are those the start produced, so Restore finds the same ons and offs
    // again and the bytes must repeat exactly.
    f.line.current->plugBack();
    QCOMPARE(f.take(), bytes);
    check();
}

// `on`, `off` and `onAfter` speak of loads, `bytes` of coils. For relays 2 and 3 the two are
// opposite: load on is coil released.
void RelayModesTest::inversion_data()
{
    // Relays 2 and 3 are inverted; each row starts with every load known off.
    QTest::addColumn<QString>("action");
    // For "set", "pulse" and "cycle" the first entry names the relay; for "all" only whether `on`
    // is empty matters.
    QTest::addColumn<QList<int>>("on");
    QTest::addColumn<QList<int>>("off");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<int>>("onAfter");
    const QList<int> none;
    // Relay 2 is inverted, so switching its load on releases the coil: 02- and not 02+.
    QTest::newRow("single on") << "set" << QList<int>{2} << none << QByteArray("02-//")
                               << QList<int>{2};
    // The load is off already and the command is still sent: a single set is not dropped for
    // matching the known state.
    QTest::newRow("single off") << "set" << none << QList<int>{2} << QByteArray("02+//") << none;
    QTest::newRow("plain single on")
        << "set" << QList<int>{1} << none << QByteArray("01+//") << QList<int>{1};
    // Relay 2 is asked to be off and is off, so a pattern leaves it out: only 1 and 3 change,
    // relay 3 by releasing its coil.
    QTest::newRow("pattern") << "pattern" << QList<int>{1, 3} << QList<int>{2}
                             << QByteArray("01+//03-//") << QList<int>{1, 3};
    QList<int> all;
    for (int relay = 1; relay <= RelayCount; ++relay)
        all << relay;
    QTest::newRow("all on: no all-command over a mix")
        << "all" << all << none
        << QByteArray("01+//02-//03-//04+//05+//06+//07+//08+//09+//10+//11+//12+//13+//14+//15+//"
                      "16+//")
        << all;
    // The loads are off already, but all 16 are commanded again. A plain all-off would release
    // coils 2 and 3 and so switch their loads on.
    QTest::newRow("all off: no all-command over a mix")
        << "all" << none << all
        << QByteArray("01-//02+//03+//04-//05-//06-//07-//08-//09-//10-//11-//12-//13-//14-//15-//"
                      "16-//")
        << none;
    // Relay 3's load goes on with 03- and off with 03+, so it ends off and `onAfter` is empty.
    QTest::newRow("pulse: on, then off")
        << "pulse" << QList<int>{3} << none << QByteArray("03-//03+//") << none;
    // The off is sent first although the load is off already; the relay ends on, unlike after a
    // pulse.
    QTest::newRow("cycle: off, then on")
        << "cycle" << QList<int>{2} << none << QByteArray("02+//02-//") << QList<int>{2};
}

// Starts with relays 2, 3 and 4 inverted, takes the inversion off relay 4 while running, then
// brings it back to a known off so that each row begins from the same state.
void RelayModesTest::inversion()
{
    QFETCH(QString, action);
    QFETCH(QList<int>, on);
    QFETCH(QList<int>, off);
    QFETCH(QByteArray, bytes);
    QFETCH(QList<int>, onAfter);
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Off;
    f.config.boards[0].invert[1] = true;
    // Arrays count from 0 and relays from 1, so index 3 is relay 4.
    f.config.boards[0].invert[3] = true; // until the reload below
    f.config.boards[0].invert[2] = true;
    f.engine.start(f.config);
    // Off means the load is off: the inverted coils are energised.
    QCOMPARE(f.take(),
             QByteArray("01-//02+//03+//04+//05-//06-//07-//08-//09-//10-//11-//12-//13-//14-//"
                        "15-//16-//"));
    // Rewired while running: the coil stays, so the load's state is no longer known.
    f.config.boards[0].invert[3] = false;
    // Changing `f.config` does nothing to a running engine until it is handed over here. Relay 4
    // becomes unknown, relay 5 stays known, and no command is sent, as a reload must not move a
    // coil by itself.
    f.engine.reconfigure(f.config);
    QVERIFY(!f.engine.board(Bench)->relays[3].known);
    QVERIFY(f.engine.board(Bench)->relays[4].known);
    QCOMPARE(f.take(), QByteArray());
    // Restores the "every load known off" that the rows start from. With the inversion gone, off
    // is now 04-.
    QVERIFY(f.engine.setRelay(Bench, 4, false, Source::Http).ok());
    QCOMPARE(f.take(), QByteArray("04-//"));
    Outcome outcome;
    if (action == QLatin1String("set"))
        outcome = f.engine.setRelay(Bench, on.isEmpty() ? off.at(0) : on.at(0), !on.isEmpty(),
                                    Source::Http);
    else if (action == QLatin1String("pattern"))
        outcome = f.engine.setPattern(Bench, on, off, Source::Http);
    else if (action == QLatin1String("all"))
        outcome = f.engine.setAll(Bench, !on.isEmpty(), Source::Http);
    else if (action == QLatin1String("pulse"))
        outcome = f.engine.pulse(Bench, on.at(0), 100ms, Source::Http);
    else
        outcome = f.engine.cycle(Bench, on.at(0), 100ms, Source::Http);
    QVERIFY2(outcome.ok(), qPrintable(outcome.message));
    // The 100 ms pulse and cycle must be over by the time `take()` returns, as their rows expect
    // both commands in one string.
    QCOMPARE(f.take(), bytes);
    const BoardView view = *f.engine.board(Bench);
    for (const RelayView& relay : view.relays) {
        QCOMPARE(relay.on, onAfter.contains(relay.relay));
        QCOMPARE(relay.inverted, relay.relay == 2 || relay.relay == 3);
    }
}

// Walks a cycle through its normal end, then through the two ways it can be cut short: a direct
// command on the relay and the "on" of an interlock partner.
void RelayModesTest::cycleIsOffThenOnAndCancelled()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Off;
    // Used when a cycle is asked for with a length of 0 ms, as the first one below is.
    f.config.boards[0].cycleDefault = 300ms;
    f.engine.start(f.config);
    f.take();
    QVERIFY(f.engine.setRelay(Bench, 5, true, Source::Http).ok());
    f.take();

    // From on: off now, on after the default.
    QVERIFY(f.engine.cycle(Bench, 5, 0ms, Source::Http).ok());
    QVERIFY(f.engine.board(Bench)->relays[4].cycleUntil.has_value());
    QVERIFY(!f.engine.board(Bench)->relays[4].on);
    // One millisecond short of the 300 ms default, so only the off may have gone out; the 2 ms
    // that follow step past the deadline.
    f.clock.advance(299ms);
    QCOMPARE(f.line.bytes, QByteArray("05-//"));
    f.clock.advance(2ms);
    QCOMPARE(f.line.bytes, QByteArray("05-//05+//"));
    RelayView relay = f.engine.board(Bench)->relays[4];
    QVERIFY(relay.on);
    QVERIFY(!relay.cycleUntil);
    // The closing "on" is credited to the timer and not to the HTTP request that began the cycle.
    QCOMPARE(relay.source, std::optional(Source::Timer));
    f.take();

    // From off, the off is sent all the same.
    QVERIFY(f.engine.setRelay(Bench, 6, false, Source::Http).ok());
    f.take();
    // Relay 6 is known off here, so the 06- expected below shows that a cycle does not skip its
    // first half.
    QVERIFY(f.engine.cycle(Bench, 6, 200ms, Source::Http).ok());
    QCOMPARE(f.take(), QByteArray("06-//06+//"));

    // Any other command on the relay ends the cycle where it is.
    QVERIFY(f.engine.cycle(Bench, 7, 500ms, Source::Http).ok());
    // Still 400 ms before the cycle's "on". The explicit off is sent again, giving 07- twice, and
    // no 07+ follows.
    f.clock.advance(100ms);
    QVERIFY(f.engine.setRelay(Bench, 7, false, Source::Http).ok());
    QCOMPARE(f.take(), QByteArray("07-//07-//"));
    QVERIFY(!f.engine.board(Bench)->relays[6].on);
    QVERIFY(!f.engine.board(Bench)->relays[6].cycleUntil);

    // An interlock partner's "on" ends it too, rather than switching the partner off later.
    f.config.boards[0].interlocks << Interlock{QStringLiteral("pair"), {8, 9}};
    // No gap is set on this interlock, so the partner's "on" can follow at once. The running
    // engine learns of the pair only through this call.
    f.engine.reconfigure(f.config);
    QVERIFY(f.engine.cycle(Bench, 8, 500ms, Source::Http).ok());
    // Relay 8 is already off from its cycle, so 09+ needs no further off before it. Had the cycle
    // lived on, its late "on" for 8 would have forced 9 off.
    QVERIFY(f.engine.setRelay(Bench, 9, true, Source::Http).ok());
    QCOMPARE(f.take(), QByteArray("08-//09+//"));
    QVERIFY(f.engine.board(Bench)->relays[8].on);
    QVERIFY(!f.engine.board(Bench)->relays[7].cycleUntil);
    QVERIFY(!f.engine.board(Bench)->relays[7].on);

    // A cycle of 25 hours is over the limit and is refused rather than shortened; relay 17 is one
    // past the last.
    QCOMPARE(f.engine.cycle(Bench, 5, 25h, Source::Http).code, Outcome::BadRequest);
    QCOMPARE(f.engine.cycle(Bench, 17, 1s, Source::Http).code, Outcome::BadRequest);
}

// A cycle's closing "on" is owed even if the service stops in between, or the load would stay off
// for good.
void RelayModesTest::cycleCutByARestartEndsOn()
{
    {
        EngineFixture before(stateFile());
        // Switching everything off first makes all 16 relays known, which is why the restart can
        // use the single all-off command.
        before.config.boards[0].onConnect = OnConnect::Off;
        before.engine.start(before.config);
        QVERIFY(before.engine.cycle(Bench, 4, 10s, Source::Http).ok());
        before.clock.advance(4s);
    }
    // A restart (its wall clock 4 s on): the relay stays off for what is left, then goes on.
    EngineFixture after(stateFile());
    after.engine.start(after.config);
    QCOMPARE(after.take(), QByteArray("off//"));
    QVERIFY(!after.engine.board(Bench)->relays[3].on);
    // 10 s less the 4 s already run leaves 6 s, so this step carries the clock well past the
    // deadline.
    after.clock.advance(10s);
    QCOMPARE(after.take(), QByteArray("04+//"));
    QVERIFY(after.engine.board(Bench)->relays[3].on);
}

// A cut pulse or lease ends with its off at the restart, with no wait for the 6 s it had left. A
// cut cycle keeps its remaining time and sends its "on" later, unless the policy for the relay is
// Off.
void RelayModesTest::cutDeadlineEndsWhateverThePolicy_data()
{
    // Relay 4 runs a 10 s pulse, lease or cycle when the service is killed 4 s in.
    QTest::addColumn<QString>("deadline");
    QTest::addColumn<OnConnect>("policy"); ///< relay 4's on-connect at the restart
    QTest::addColumn<QByteArray>("atStart");
    QTest::addColumn<QByteArray>("later"); ///< once what was left has passed
    QTest::addColumn<bool>("on");          ///< in the end

    QTest::newRow("pulse, restore")
        << "pulse" << OnConnect::Restore << QByteArray("04-//") << QByteArray() << false;
    QTest::newRow("pulse, off") << "pulse" << OnConnect::Off << QByteArray("04-//") << QByteArray()
                                << false;
    QTest::newRow("pulse, leave: its off is sent")
        << "pulse" << OnConnect::Leave << QByteArray("04-//") << QByteArray() << false;
    // The On policy would hold on for good a relay that was meant to be on for 10 s, so the owed
    // off takes its place.
    QTest::newRow("pulse, on: off wins")
        << "pulse" << OnConnect::On << QByteArray("04-//") << QByteArray() << false;
    QTest::newRow("lease, leave: its off is sent")
        << "lease" << OnConnect::Leave << QByteArray("04-//") << QByteArray() << false;
    QTest::newRow("lease, on: off wins")
        << "lease" << OnConnect::On << QByteArray("04-//") << QByteArray() << false;
    QTest::newRow("cycle, restore")
        << "cycle" << OnConnect::Restore << QByteArray("04-//") << QByteArray("04+//") << true;
    // Leave sends nothing at the start, but the cycle itself had switched the relay off, so the
    // "on" it owes still goes out.
    QTest::newRow("cycle, leave: its on is sent")
        << "cycle" << OnConnect::Leave << QByteArray() << QByteArray("04+//") << true;
    // Here the policy decides: the off is sent at the start and the pending "on" is dropped.
    QTest::newRow("cycle, off: off wins")
        << "cycle" << OnConnect::Off << QByteArray("04-//") << QByteArray() << false;
}

// Starts one of the three deadlines on relay 4, ends the engine 4 s in, and follows the second
// engine past the time that was left.
void RelayModesTest::cutDeadlineEndsWhateverThePolicy()
{
    QFETCH(QString, deadline);
    QFETCH(OnConnect, policy);
    QFETCH(QByteArray, atStart);
    QFETCH(QByteArray, later);
    QFETCH(bool, on);
    {
        EngineFixture before(stateFile());
        before.engine.start(before.config);
        if (deadline == QLatin1String("pulse"))
            QVERIFY(before.engine.pulse(Bench, 4, 10s, Source::Http).ok());
        else if (deadline == QLatin1String("lease"))
            QVERIFY(before.engine.setRelay(Bench, 4, true, Source::Http, 10s).ok());
        else
            QVERIFY(before.engine.cycle(Bench, 4, 10s, Source::Http).ok());
        before.clock.advance(4s);
    }
    EngineFixture after(stateFile());
    // Sets only relay 4. The others were never commanded, so they add nothing to the expected
    // bytes.
    after.config.boards[0].relayOnConnect[3] = policy;
    after.engine.start(after.config);
    QCOMPARE(after.take(), atStart);
    // More than the 6 s left, so a deadline carried over the restart is past after this.
    after.clock.advance(10s);
    QCOMPARE(after.take(), later);
    const RelayView relay = after.engine.board(Bench)->relays[3];
    QVERIFY(relay.known);
    QCOMPARE(relay.on, on);
    QVERIFY(!relay.pulseUntil && !relay.leaseUntil && !relay.cycleUntil);
    // Sent once: a replug finds nothing owed any more.
    after.line.current->unplug();
    // Checked for Leave alone, since the other policies send a command of their own at each
    // connect and would hide a repeated one.
    after.line.current->plugBack();
    if (policy == OnConnect::Leave)
        QCOMPARE(after.take(), QByteArray());
}

// The row's result is the time from the restart to the "on". With a right clock that is 3000 -
// 1000 - 500 = 1500 ms.
void RelayModesTest::cutCycleIsNotStretchedByTheClock_data()
{
    // A 3 s power cycle on relay 4, killed 1 s in; the restart comes 500 ms later.
    QTest::addColumn<bool>("reboot");
    QTest::addColumn<int>("wallSkewMs"); ///< the restarted service's wall clock, off the truth
    QTest::addColumn<int>("onAfterMs");  ///< from the restart

    QTest::newRow("reboot, wall clock right") << true << 0 << 1500;
    // The boot clock is gone: what is left is read from the wall clock, never more than 3 s.
    QTest::newRow("reboot, wall clock 30 s behind") << true << -30'000 << 3000;
    // By this wall clock the restart comes before the cycle began, and the time left would be over
    // ten minutes; the cycle's own length of 3 s caps it.
    QTest::newRow("reboot, wall clock 10 min behind") << true << -600'000 << 3000;
    // By this clock the deadline has long passed, so the "on" is due at once.
    QTest::newRow("reboot, wall clock 1 min ahead") << true << 60'000 << 0;
    // The same boot: its clock says exactly, whatever the wall clock did.
    QTest::newRow("same boot, wall clock 30 s behind") << false << -30'000 << 1500;
    // Judged by the wall clock the cycle would be over; within one boot the boot clock decides,
    // and 1500 ms remain.
    QTest::newRow("same boot, wall clock 10 min ahead") << false << 600'000 << 1500;
}

// Restarts the engine with chosen boot and wall clocks and pins the moment of the "on" to the
// millisecond.
void RelayModesTest::cutCycleIsNotStretchedByTheClock()
{
    QFETCH(bool, reboot);
    QFETCH(int, wallSkewMs);
    QFETCH(int, onAfterMs);
    QDateTime restartWall;
    {
        EngineFixture before(stateFile());
        before.clock.setBoot("boot-1", 1h);
        before.engine.start(before.config);
        QVERIFY(before.engine.cycle(Bench, 4, 3s, Source::Http).ok());
        before.clock.advance(1s);
        // Taken while the first clock still exists: the 500 ms the service was down plus the row's
        // error. A skew of -30000 gives a wall clock 29.5 s before the kill.
        restartWall = before.clock.wall().addMSecs(500 + wallSkewMs);
    }
    EngineFixture after(stateFile());
    // In the same boot the clock has moved on by the 1 s the cycle ran and the 500 ms of downtime.
    // After a reboot the name differs and the count begins anew, so the two readings cannot be
    // compared.
    after.clock.setBoot(reboot ? "boot-2" : "boot-1", reboot ? 20s : 1h + 1500ms);
    // Both clocks must be set before `start()`, which works out from them how much of the cycle is
    // left.
    after.clock.setWall(restartWall);
    after.engine.start(after.config);
    // Reads the bytes directly, without `take()`, so that checking the off uses up none of the
    // time being measured.
    QCOMPARE(after.line.bytes, QByteArray("04-//"));
    if (onAfterMs > 0) {
        // Stops 1 ms before the deadline. For a row with 0 this step is skipped and the single
        // millisecond below is all the "on" gets.
        after.clock.advance(std::chrono::milliseconds(onAfterMs - 1));
        QVERIFY(!after.engine.board(Bench)->relays[3].on);
    }
    after.clock.advance(1ms);
    QVERIFY(after.engine.board(Bench)->relays[3].on);
    after.clock.advance(10ms); // the line's time for the off before it
    QCOMPARE(after.line.bytes, QByteArray("04-//04+//"));
}

// Follows one interlocked pair through a plain reversal, a reversal taken back, a held pulse and a
// partner that has rested long enough. Each phase starts from the relay states the one before it
// left.
void RelayModesTest::interlockGapHoldsTheOnAndDropsAReversal()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Off;
    Interlock motor{QStringLiteral("motor"), {3, 4}};
    motor.gap = 200ms;
    f.config.boards[0].interlocks << motor;
    f.engine.start(f.config);
    f.take();
    // Built after the start's commands were taken, so it records only what the test itself causes.
    TimedLine timed(f);
    // The time the line needs for a five-byte command such as "03-//". The gap counts from the end
    // of the off, and `at()` gives its beginning, so this is added below.
    const auto command = LineQueue::duration(5);

    QVERIFY(f.engine.setRelay(Bench, 3, true, Source::Http).ok());
    f.clock.advance(1s);
    // Reversal: 3 off at once, 4 on no sooner than the gap after that off has left the line.
    QVERIFY(f.engine.setRelay(Bench, 4, true, Source::Http).ok());
    // The view shows what was asked for at once, even while the command for relay 4 is still being
    // held back.
    QVERIFY(f.engine.board(Bench)->relays[3].on);
    f.clock.advance(1s);
    const auto off3 = timed.at("03-//");
    const auto on4 = timed.at("04+//");
    QVERIFY(off3 >= 0us && on4 >= 0us);
    QVERIFY2(on4 - (off3 + command) >= 200ms,
             qPrintable(QString::number((on4 - off3 - command).count())));
    // The upper bound keeps the wait from growing: the "on" must follow within 2 ms of the gap's
    // end.
    QVERIFY(on4 - (off3 + command) < 202ms);

    // Back again inside the gap: the held "on" for 3 is dropped unsent, and 4 is never on.
    timed.sent.clear();
    QVERIFY(f.engine.setRelay(Bench, 3, true, Source::Http).ok());
    // Half of the 200 ms gap, so the "on" for relay 3 is still waiting when the next command
    // comes.
    f.clock.advance(100ms);
    QVERIFY(f.engine.setRelay(Bench, 4, true, Source::Http).ok());
    f.clock.advance(1s);
    // Relay 3 never got its "on", yet its off is sent before 04+ all the same.
    QCOMPARE(timed.bytes(), QByteArray("04-//03-//04+//"));
    // Begins with relay 4 on, as the previous phase left it, and replays the recorded bytes: at
    // most one of the pair is ever on, and relay 3 does not move.
    ModelBoard board({false, false, false, true});
    QVERIFY(board.feed(timed.bytes()));
    QCOMPARE(board.mostOnTogether({3, 4}), 1);
    QCOMPARE(board.moves(3), 0);

    // A pulse held for the gap lasts its length from when its "on" leaves, however short.
    timed.sent.clear();
    // At 50 ms the pulse is shorter than the gap. Counted from the request it would be over before
    // relay 3 could go on at all.
    QVERIFY(f.engine.pulse(Bench, 3, 50ms, Source::Http).ok());
    f.clock.advance(1s);
    QCOMPARE(timed.bytes(), QByteArray("04-//03+//03-//"));
    QCOMPARE(timed.at("03-//") - timed.at("03+//"), std::chrono::microseconds(50ms));
    QVERIFY(timed.at("03+//") - timed.at("04-//") >= 200ms);

    // A partner that went off long ago holds nothing back.
    timed.sent.clear();
    // The 1 s that follows is longer than the gap, so the "on" for relay 3 goes out within 1 ms.
    QVERIFY(f.engine.setRelay(Bench, 4, false, Source::Http).ok());
    f.clock.advance(1s);
    QVERIFY(f.engine.setRelay(Bench, 3, true, Source::Http).ok());
    f.clock.advance(1ms);
    QCOMPARE(timed.bytes(), QByteArray("04-//03+//"));
}

// A lease is an "on" that falls back to off unless it is asked for again in time. Covers the
// refused values, an expiry, a series of renewals and a lease replaced by a plain "on".
void RelayModesTest::leaseEndsUnlessRenewed()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Off;
    f.engine.start(f.config);
    f.take();
    // A lease makes sense only with "on". A length of 0 is refused too, unlike for a cycle, where
    // 0 selects the default.
    QCOMPARE(f.engine.setRelay(Bench, 2, false, Source::Http, 2s).code, Outcome::BadRequest);
    QCOMPARE(f.engine.setRelay(Bench, 2, true, Source::Http, 25h).code, Outcome::BadRequest);
    QCOMPARE(f.engine.setRelay(Bench, 2, true, Source::Http, 0ms).code, Outcome::BadRequest);

    QVERIFY(f.engine.setRelay(Bench, 2, true, Source::Http, 2s).ok());
    QVERIFY(f.engine.board(Bench)->relays[1].leaseUntil.has_value());
    f.clock.advance(1999ms);
    QVERIFY(f.engine.board(Bench)->relays[1].on);
    // Steps from 1999 to 2001 ms, past the 2 s deadline.
    f.clock.advance(2ms);
    RelayView relay = f.engine.board(Bench)->relays[1];
    QVERIFY(!relay.on);
    QCOMPARE(relay.source, std::optional(Source::Lease));
    QCOMPARE(f.take(), QByteArray("02+//02-//"));

    // Renewed every half second, it stays on; the last renewal's lease ends it.
    QVERIFY(f.engine.setRelay(Bench, 2, true, Source::Http, 2s).ok());
    // Ten steps of 500 ms make 5 s, far past one 2 s lease, so the relay is on at the end only
    // because each renewal moves the deadline.
    for (int i = 0; i < 10; ++i) {
        f.clock.advance(500ms);
        QVERIFY(f.engine.board(Bench)->relays[1].on);
        QVERIFY(f.engine.setRelay(Bench, 2, true, Source::Http, 2s).ok());
    }
    // The last renewal came at the end of the loop, so its full 2 s are counted from there.
    f.clock.advance(1999ms);
    QVERIFY(f.engine.board(Bench)->relays[1].on);
    f.clock.advance(2ms);
    QVERIFY(!f.engine.board(Bench)->relays[1].on);

    // A command without a lease clears it.
    QVERIFY(f.engine.setRelay(Bench, 2, true, Source::Http, 1s).ok());
    // The relay is on already, but the plain command still matters: it removes the deadline, and
    // the relay outlasts the old 1 s lease.
    QVERIFY(f.engine.setRelay(Bench, 2, true, Source::Http).ok());
    QVERIFY(!f.engine.board(Bench)->relays[1].leaseUntil);
    f.clock.advance(5s);
    QVERIFY(f.engine.board(Bench)->relays[1].on);
}

// No time passes before the restart, so nearly the whole 30 s lease is left; it ends all the same,
// while the plain "on" beside it is restored.
void RelayModesTest::leaseCutByARestartEndsOff()
{
    {
        EngineFixture before(stateFile());
        // Makes all relays known, so the restart has a saved state to restore for each. With relay
        // 7 on the single all-off cannot serve, and 15 offs go out before the one "on".
        before.config.boards[0].onConnect = OnConnect::Off;
        before.engine.start(before.config);
        QVERIFY(before.engine.setRelay(Bench, 6, true, Source::Http, 30s).ok());
        QVERIFY(before.engine.setRelay(Bench, 7, true, Source::Http).ok());
    }
    EngineFixture after(stateFile());
    after.engine.start(after.config);
    // Restored: 7 on, 6 off, as nobody renews a lease across a restart.
    QCOMPARE(after.take(), QByteArray("01-//02-//03-//04-//05-//06-//08-//09-//10-//11-//12-//"
                                      "13-//14-//15-//16-//07+//"));
    const BoardView view = *after.engine.board(Bench);
    QVERIFY(!view.relays[5].on);
    // The off is put down to the lease, so it can be told from an off that somebody asked for.
    QCOMPARE(view.relays[5].source, std::optional(Source::Lease));
    QVERIFY(view.relays[6].on);
}

// Checks what an entry holds, the filters, the limit on the number kept, and that the same entries
// return after a restart.
void RelayModesTest::historyRecordsWhoAndIsBounded()
{
    {
        EngineFixture f(stateFile());
        f.config.history = 6;
        // With Leave the start commands nothing, so the history begins empty and a relay's first
        // change has no earlier state.
        f.config.boards[0].onConnect = OnConnect::Leave;
        f.engine.start(f.config);
        QSignalSpy added(&f.engine, &StateEngine::historyAdded);
        const Origin ops(Source::Http, QStringLiteral("ops"), QStringLiteral("192.0.2.7"));
        QVERIFY(f.engine.setRelay(Bench, 1, true, ops).ok());
        QVERIFY(f.engine.setRelay(Bench, 1, true, ops).ok()); // no change: not recorded
        QVERIFY(f.engine.pulse(Bench, 2, 100ms, Source::Mqtt).ok());
        f.clock.advance(200ms);
        QVERIFY(f.engine.setRelay(Bench, 3, true, Source::Web, 1s).ok());
        f.clock.advance(2s);
        // One entry for relay 1, two for the pulse (on and off) and two for the lease (on and
        // off).
        QCOMPARE(added.count(), 5);

        // No relay given means the whole board; the last argument caps the number returned.
        const QList<HistoryEntry> all = f.engine.history(Bench, std::nullopt, 100);
        QCOMPARE(all.size(), 5);
        // Newest first.
        QCOMPARE(all[0].relay, 3);
        QCOMPARE(all[0].source, Source::Lease);
        QCOMPARE(all[0].to, false);
        QCOMPARE(all[1].source, Source::Web);
        // The pulse's off has no person behind it, so it names the pulse as who and the timer as
        // source.
        QCOMPARE(all[2].who, QStringLiteral("pulse"));
        QCOMPARE(all[2].source, Source::Timer);
        QCOMPARE(all[3].source, Source::Mqtt);
        QCOMPARE(all[4].who, QStringLiteral("ops"));
        QCOMPARE(all[4].client, QStringLiteral("192.0.2.7"));
        // Empty because relay 1 had never been commanded: unknown is kept apart from off.
        QCOMPARE(all[4].from, std::optional<bool>());
        QCOMPARE(all[4].to, true);

        // The newest of the pair is the pulse's off, so its `from` is true.
        const QList<HistoryEntry> two = f.engine.history(Bench, 2, 100);
        QCOMPARE(two.size(), 2);
        QCOMPARE(two[0].from, std::optional<bool>(true));
        QCOMPARE(f.engine.history(Bench, 2, 1).size(), 1);
        QVERIFY(f.engine.history(QStringLiteral("other"), std::nullopt, 100).isEmpty());

        // Bounded: the oldest go first.
        QVERIFY(f.engine.setRelay(Bench, 4, true, Source::Http).ok());
        // Five entries and two more make seven; with a limit of 6 the first, for relay 1, is
        // dropped, and the pulse's "on" for relay 2 becomes the oldest.
        QVERIFY(f.engine.setRelay(Bench, 5, true, Source::Http).ok());
        const QList<HistoryEntry> bounded = f.engine.history(Bench, std::nullopt, 100);
        QCOMPARE(bounded.size(), 6);
        QCOMPARE(bounded.last().relay, 2);
        f.engine.stop();
    }
    // Back after a restart, from the journal.
    EngineFixture again(stateFile());
    // The same limit as before, so that the reload has no reason to drop any of the six.
    again.config.history = 6;
    again.config.boards[0].onConnect = OnConnect::Leave;
    again.engine.start(again.config);
    const QList<HistoryEntry> reloaded = again.engine.history(Bench, std::nullopt, 100);
    QCOMPARE(reloaded.size(), 6);
    QCOMPARE(reloaded.first().relay, 5);
    QCOMPARE(reloaded.last().relay, 2);
}

// Cuts the journal back to its first two lines and expects the engine to fill in entries 3 to 5
// from the state file, without losing, doubling or renumbering any.
void RelayModesTest::historyLostFromTheJournalComesBackFromTheState()
{
    const QString journal = stateFile() + QStringLiteral(".history");
    {
        EngineFixture f(stateFile());
        f.config.boards[0].onConnect = OnConnect::Leave;
        f.engine.start(f.config);
        for (int relay = 1; relay <= 5; ++relay)
            QVERIFY(f.engine.setRelay(Bench, relay, true, Source::Http).ok());
    }
    // A power cut takes what the journal had not synced; the state saved with it holds those.
    QFile file(journal);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Each line ends in a newline, so splitting five lines gives a sixth, empty piece.
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 6); // five lines and what follows the last newline
    // The split removed the newlines, so the 2 puts back one for each kept line and the cut falls
    // exactly on a line's end.
    QVERIFY(file.resize(lines[0].size() + lines[1].size() + 2));
    // Closed before the next engine starts, which reads and extends the same journal.
    file.close();

    EngineFixture again(stateFile());
    again.config.boards[0].onConnect = OnConnect::Leave;
    again.engine.start(again.config);
    // A new change after the repair has to take id 6, following on from the recovered ones.
    QVERIFY(again.engine.setRelay(Bench, 6, true, Source::Http).ok());
    const QList<HistoryEntry> history = again.engine.history(Bench, std::nullopt, 100);
    QCOMPARE(history.size(), 6);
    for (int i = 0; i < 6; ++i) {
        // Newest first: index 0 is relay 6 with id 6, index 5 is relay 1 with id 1. As relays were
        // switched in order, both numbers fall together, and a gap or a repeat would show.
        QCOMPARE(history[i].relay, 6 - i);
        QCOMPARE(history[i].id, quint64(6 - i));
    }
    // Stopped before the journal is read back, so the file is looked at after the engine has
    // finished with it.
    again.engine.stop();
    // And they are back in the journal.
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Two lines kept, three recovered and one new.
    QCOMPARE(file.readAll().count('\n'), 6);
}

QTEST_GUILESS_MAIN(RelayModesTest)
#include "tst_relaymodes.moc"
