/*
 * Runs the relay engine through its public calls and checks what comes out: the bytes on the
 * fixture's line, the board view, the signals and the state file. Most tests run on a manual
 * clock, so queueing, pulses and max-on limits pass only as the test advances it, while saving is
 * awaited in real time on the event loop. The fixture's take() moves that clock by one second,
 * then returns and clears the bytes sent, and deadlines in a test must allow for that second. A
 * second fixture over the same state file stands for a restart, and the first is destroyed before
 * it starts. Relays are numbered from 1 but indexed from 0, so relays[4] is relay 5.
 */
#include "EngineFixture.h"
#include "LineQueue.h"
#include "ModelBoard.h"
#include "StateStore.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>

using namespace quenvor::service;
using namespace quenvor::testing;
using namespace std::chrono_literals;

// Lets the policy enum be the type of a data column in policyAtStart_data() and be read back by
// QFETCH.
Q_DECLARE_METATYPE(OnConnect)

class EngineTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Qt Test calls init() before each test function and each data row. Replacing the pointer
        // deletes the previous directory with its files, so no saved state leaks from one case
        // into the next.
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void policyAtStart_data();
    void policyAtStart();
    void commands_data();
    void commands();
    void interlockedPatternIsRefusedWhole();
    void queuePacesAtTheLineRate();
    void queueCoalescesAFlood();
    void floodReachesEveryRelayInTurn();
    void interlockHoldsWhileCommandsAreCoalesced();
    void pulseEndsOffAndIsReplacedOrCancelled();
    void maxOnSwitchesOffOnceFromTheFirstOn();
    void linkDownRefusesAndReconnectReappliesPolicy();
    void timersEndWhileTheLinkIsDown();
    void restartKeepsStateAndEndsInterruptedPulses();
    void sinceIsTheHistorysNewestChange();
    void corruptStateIsKeptAside();
    void savedOffTheLoopAfterTheLine();
    void unsavableChangeIsSentAndReportedNotKept();
    void reloadKeepsTheLineAndTakesNewLabels();
    void reloadKeepsDeadlines_data();
    void reloadKeepsDeadlines();
    void savedDeadlineNeverOutlastsMaxOn();
    void aBoardKeepsItsOwnCountOfRelays();
    void leaveForgetsStatesButNotFailsafes();
    void interlockAddedOverRelaysOnSwitchesThemOff();
    void absentBoardFailsAndIsTakenWhenItAppears();
    void requestsNeverMoveARelayMoreThanAsked();
    void longWaitsAreChained();
    void systemClockCountsTimeAsleep();

private:
    // The path stays the same throughout one test, which is how a second fixture finds what the
    // first one saved. The file need not exist yet.
    QString stateFile() const { return dir_->filePath(QStringLiteral("state.json")); }
    /// The relays of "bench" as the file holds them now.
    static SavedRelays inFile(const QString& fileName)
    {
        // A new StateStore reads the disk on each call, so the answer does not depend on what an
        // engine holds in memory. A board missing from the file gives default values.
        return StateStore(fileName).load().boards.value(QStringLiteral("bench"));
    }
    // Compares only known, on and source; times and deadlines are left out. The length is taken
    // from the first range, so the second must have at least as many relays.
    template <typename Saved, typename Shown> static bool sameStates(const Saved& a, const Shown& b)
    {
        return std::equal(a.cbegin(), a.cend(), b.cbegin(), [](const auto& x, const auto& y) {
            return x.known == y.known && x.on == y.on && x.source == y.source;
        });
    }
    // Fixtures are locals of the tests, so they are gone before init() replaces the directory
    // their files are in.
    std::unique_ptr<QTemporaryDir> dir_;
};

// Each row gives the policy of the second start, the bytes it must send and whether relay 2 is
// known afterwards. Leave sends nothing and therefore cannot vouch for any state, even one that
// was saved.
void EngineTest::policyAtStart_data()
{
    QTest::addColumn<OnConnect>("policy");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("known");
    // Saved before: 2 on, 9 off, the rest unknown.
    QTest::newRow("restore re-sends the known states, offs first")
        << OnConnect::Restore << QByteArray("09-//02+//") << true;
    QTest::newRow("off switches everything off") << OnConnect::Off << QByteArray("off//") << true;
    QTest::newRow("leave sends nothing and knows nothing")
        << OnConnect::Leave << QByteArray() << false;
}

void EngineTest::policyAtStart()
{
    QFETCH(OnConnect, policy);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, known);
    {
        // The block destroys this engine before the next one reads the same file. It runs with the
        // fixture's own policy; only the second start uses the row's.
        EngineFixture before(stateFile());
        before.engine.start(before.config);
        QVERIFY(before.engine.setRelay(QStringLiteral("bench"), 2, true, Source::Http).ok());
        QVERIFY(before.engine.setRelay(QStringLiteral("bench"), 9, false, Source::Cli).ok());
    }
    EngineFixture after(stateFile());
    after.config.boards[0].onConnect = policy;
    after.engine.start(after.config);
    QCOMPARE(after.take(), bytes);
    const BoardView board = *after.engine.board(QStringLiteral("bench"));
    QCOMPARE(board.link, LinkState::Open);
    QCOMPARE(board.relays[1].known, known);
    // Relay 2 was saved as on: restore keeps it so, off has just switched it off, and leave no
    // longer claims it.
    QCOMPARE(board.relays[1].on, policy == OnConnect::Restore);
    // Restoring keeps the source of the original command, here Cli for relay 9, and does not put
    // the policy in its place.
    if (policy == OnConnect::Restore)
        QCOMPARE(board.relays[8].source, std::optional(Source::Cli));
}

// The rows pair a request with the exact bytes it may cost and the relays on at the end. They pin
// down when the engine may use the short all-commands: only where no relay makes a move that was
// not asked for.
void EngineTest::commands_data()
{
    // Each row starts from every relay known off, except those listed as on.
    QTest::addColumn<QList<int>>("onBefore");
    QTest::addColumn<bool>("interlocked"); // 3 and 4 never on together
    // How the two lists are read depends on the action: set and toggle take the first entry of on,
    // all switches on if on has any entry, and pattern passes both lists.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QList<int>>("on");
    QTest::addColumn<QList<int>>("off");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<int>>("onAfter");

    const QList<int> none;
    QList<int> first14;
    for (int relay = 1; relay <= 14; ++relay)
        first14 << relay;
    QTest::newRow("set on") << none << false << "set" << QList<int>{5} << none
                            << QByteArray("05+//") << QList<int>{5};
    // A single set is not filtered by the known state, unlike a pattern, which skips relays that
    // are already right.
    QTest::newRow("set again is sent again") << QList<int>{5} << false << "set" << QList<int>{5}
                                             << none << QByteArray("05+//") << QList<int>{5};
    QTest::newRow("toggle") << QList<int>{5} << false << "toggle" << QList<int>{5} << none
                            << QByteArray("05-//") << none;
    QTest::newRow("all on") << none << false << "all" << QList<int>{1} << none << QByteArray("on//")
                            << [] {
                                   // Relay 1 in the on column only tells commands() to switch on;
                                   // the expected result is all sixteen relays.
                                   QList<int> all;
                                   for (int r = 1; r <= 16; ++r)
                                       all << r;
                                   return all;
                               }();
    // The relay in the off column is not read for this action: it is the empty on list that makes
    // commands() ask for all off.
    QTest::newRow("all off") << QList<int>{1, 2} << false << "all" << none << QList<int>{1}
                             << QByteArray("off//") << none;
    // Relay 1 is on and relay 2 off already, so of the three relays named only relay 3 costs a
    // command.
    QTest::newRow("pattern: only what differs")
        << QList<int>{1} << false << "pattern" << QList<int>{1, 3} << QList<int>{2}
        << QByteArray("03+//") << QList<int>{1, 3};
    // An all-on followed by two offs would take 14 bytes instead of 70, but relays 15 and 16 would
    // go on for a moment without being asked to.
    QTest::newRow("pattern: fourteen on, and no all-on over the two that stay off")
        << none << false << "pattern" << first14 << QList<int>{15, 16}
        << QByteArray("01+//02+//03+//04+//05+//06+//07+//08+//09+//10+//11+//12+//13+//14+//")
        << first14;
    // Relays 15 and 16 are on before, so the all-on does not move them and each makes only the off
    // it was asked for. That is 14 bytes instead of the 80 of sixteen single commands.
    QTest::newRow("pattern: all-on where the two that end off are on already")
        << QList<int>{15, 16} << false << "pattern" << first14 << QList<int>{15, 16}
        << QByteArray("on//15-//16-//") << first14;
    // Even a short all-on would have relays 3 and 4 on together, so thirteen single commands go
    // out although relay 4 ends off.
    QTest::newRow("pattern: interlocks never use all-on")
        << none << true << "pattern" << QList<int>{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}
        << QList<int>{}
        << QByteArray("01+//02+//03+//05+//06+//07+//08+//09+//10+//11+//12+//"
                      "13+//14+//")
        << QList<int>{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // The request names only relay 4. The engine adds the off for its partner and sends it first;
    // the other order would have both on while the second command is on its way.
    QTest::newRow("interlock: the other goes off first")
        << QList<int>{3} << true << "set" << QList<int>{4} << none << QByteArray("03-//04+//")
        << QList<int>{4};
    // Relay 7 is asked off and relay 3 has to go off as partner of 4. Nothing else is on, so one
    // all-off of 5 bytes does the work of two single offs, and relay 4 follows it.
    QTest::newRow("pattern with an interlock partner switches it off first")
        << QList<int>{3, 7} << true << "pattern" << QList<int>{4} << QList<int>{7}
        << QByteArray("off//04+//") << QList<int>{4};
}

// Brings the board to the row's starting state, drops the bytes that took, makes the one request
// and checks both the bytes and every relay's final state.
void EngineTest::commands()
{
    QFETCH(QList<int>, onBefore);
    QFETCH(bool, interlocked);
    QFETCH(QString, action);
    QFETCH(QList<int>, on);
    QFETCH(QList<int>, off);
    QFETCH(QByteArray, bytes);
    QFETCH(QList<int>, onAfter);

    EngineFixture f(stateFile());
    if (interlocked)
        f.config.boards[0].interlocks << Interlock{QStringLiteral("blind"), {3, 4}};
    // An all-off at the start makes every relay known. Without that a pattern could not tell which
    // relays already are as asked.
    f.config.boards[0].onConnect = OnConnect::Off;
    f.engine.start(f.config);
    const QString bench = QStringLiteral("bench");
    for (int relay : onBefore)
        f.engine.setRelay(bench, relay, true, Source::Http);
    // Lets the setup commands leave the line and discards them, so that the bytes compared below
    // come from the row's request alone.
    f.take();

    Outcome outcome;
    if (action == QLatin1String("set"))
        outcome = f.engine.setRelay(bench, on.value(0), true, Source::Http);
    else if (action == QLatin1String("toggle"))
        outcome = f.engine.toggleRelay(bench, on.value(0), Source::Http);
    else if (action == QLatin1String("all"))
        outcome = f.engine.setAll(bench, !on.isEmpty(), Source::Http);
    else
        outcome = f.engine.setPattern(bench, on, off, Source::Http);
    QVERIFY2(outcome.ok(), qPrintable(outcome.message));
    // The second that take() lets pass is ample: the longest row has fourteen commands of about
    // 3.5 ms, some 49 ms together.
    QCOMPARE(f.take(), bytes);
    const BoardView board = *f.engine.board(bench);
    for (const RelayView& relay : board.relays) {
        QVERIFY(relay.known);
        // A relay missing from onAfter has to be off, so a side effect on a relay the request did
        // not name is caught as well.
        QCOMPARE(relay.on, onAfter.contains(relay.relay));
    }
}

// A request that breaks a rule is turned down as a whole: no bytes, no change announced, not even
// for those of its relays that would have been fine alone.
void EngineTest::interlockedPatternIsRefusedWhole()
{
    EngineFixture f(stateFile());
    f.config.boards[0].interlocks << Interlock{QStringLiteral("blind"), {3, 4}};
    f.engine.start(f.config);
    f.take();
    // Made after the start has settled, so that it counts only what the requests below cause.
    QSignalSpy changes(&f.engine, &StateEngine::relayChanged);
    const QString bench = QStringLiteral("bench");
    // Relay 1 could be switched on by itself, but 3 and 4 are interlocked. Breaking an interlock
    // is Refused, as is the all-on below, while impossible arguments are a BadRequest.
    QCOMPARE(f.engine.setPattern(bench, {1, 3, 4}, {}, Source::Http).code, Outcome::Refused);
    QCOMPARE(f.engine.setAll(bench, true, Source::Http).code, Outcome::Refused);
    QCOMPARE(f.engine.setPattern(bench, {1, 17}, {}, Source::Http).code, Outcome::BadRequest);
    // The same relay in both lists contradicts itself, so neither list wins.
    QCOMPARE(f.engine.setPattern(bench, {1}, {1}, Source::Http).code, Outcome::BadRequest);
    QCOMPARE(f.engine.setRelay(bench, 0, true, Source::Http).code, Outcome::BadRequest);
    QCOMPARE(f.engine.setRelay(QStringLiteral("other"), 1, true, Source::Http).code,
             Outcome::UnknownBoard);
    QCOMPARE(f.take(), QByteArray());
    QCOMPARE(changes.count(), 0);
}

void EngineTest::queuePacesAtTheLineRate()
{
    // 8N1 puts ten bits on the line for each byte: 50 bits at 14400 a second take 3472.2
    // microseconds, which is rounded up.
    QCOMPARE(LineQueue::duration(5), Clock::Instant(3473)); // 5 bytes at 14400 8N1
    EngineFixture f(stateFile());
    // With leave nothing is sent at the start, so the line is idle and the first command goes out
    // at once.
    f.config.boards[0].onConnect = OnConnect::Leave;
    f.engine.start(f.config);
    const QString bench = QStringLiteral("bench");
    f.engine.setRelay(bench, 1, true, Source::Http);
    f.engine.setRelay(bench, 2, true, Source::Http);
    QCOMPARE(f.line.bytes, QByteArray("01+//"));
    f.clock.advance(2000us); // not yet: the line is still sending the first
    QCOMPARE(f.line.bytes, QByteArray("01+//"));
    // 3500 microseconds have now passed, just over the 3473 the first command needs, so the second
    // may leave.
    f.clock.advance(1500us);
    QCOMPARE(f.line.bytes, QByteArray("01+//02+//"));
}

// Checks that a waiting command is replaced by a newer one for the same relay and that the board
// still ends up as last asked, then that an all-command clears the queue.
void EngineTest::queueCoalescesAFlood()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Leave;
    f.engine.start(f.config);
    const QString bench = QStringLiteral("bench");
    std::array<bool, 16> last{};
    // Without time passing, hundreds of requests leave at most one command per relay waiting.
    for (int i = 0; i < 300; ++i) {
        // 7 and 16 have no common factor, so any sixteen requests in a row visit all sixteen
        // relays. The state flips every three requests, so each relay gets both ons and offs.
        const int relay = 1 + (i * 7) % 16;
        const bool on = (i / 3) % 2 == 0;
        QVERIFY(f.engine.setRelay(bench, relay, on, Source::Http).ok());
        last[relay - 1] = on;
    }
    // Made after the flood, so the very first command, which left at once, is not counted. Relay 1
    // was asked for again at i = 16, so it has a waiting command too.
    QSignalSpy sent(&f.engine, &StateEngine::commandSent);
    f.clock.advance(1s);
    QVERIFY(sent.count() <= 16);
    // The board ends where the last request for each relay left it.
    std::array<bool, 16> board{};
    for (const auto& arguments : sent) {
        const QByteArray bytes = arguments.at(1).toByteArray();
        // Reads a command such as 07+//: two digits for the relay, then its sign. All-commands do
        // not have this form and must not occur here.
        board[bytes.left(2).toInt() - 1] = bytes.at(2) == '+';
    }
    QCOMPARE(board, last);
    // An all-command drops what waits before it.
    f.line.bytes.clear();
    f.engine.setRelay(bench, 1, true, Source::Http);
    f.engine.setRelay(bench, 2, true, Source::Http);
    f.engine.setRelay(bench, 3, true, Source::Http);
    f.engine.setAll(bench, false, Source::Http);
    // The command for relay 1 was already on the line and cannot be taken back. Those for 2 and 3
    // were still waiting, and the all-off makes them pointless.
    QCOMPARE(f.take(), QByteArray("01+//off//"));
}

void EngineTest::floodReachesEveryRelayInTurn()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Leave;
    f.engine.start(f.config);
    const QString bench = QStringLiteral("bench");
    QSignalSpy sent(&f.engine, &StateEngine::commandSent);
    // Every relay asked for again before its command leaves, one command's time after another:
    // a newer command takes the waiting one's place, so none is pushed back for ever. (Relay 16
    // stays unknown, so that no all-command clears the queue.)
    for (int round = 0; round < 20; ++round) {
        for (int relay = 1; relay <= 15; ++relay)
            QVERIFY(f.engine.setRelay(bench, relay, round % 2 == 0, Source::Http).ok());
        // Each round gives the line time for one command, so twenty rounds pass about twenty. That
        // reaches fifteen relays only if a repeated request keeps its place instead of moving to
        // the back.
        f.clock.advance(LineQueue::duration(5));
    }
    QSet<int> reached;
    for (const auto& arguments : sent)
        reached << arguments.at(1).toByteArray().left(2).toInt();
    // No time is allowed for the queue to drain after the loop, so only relays served during the
    // flood itself count.
    QCOMPARE(reached.size(), 15);
}

// The order off first, then on has to survive the merging of queued commands. The test follows the
// board from the commands as they leave and looks at the pair after each one.
void EngineTest::interlockHoldsWhileCommandsAreCoalesced()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Off;
    f.config.boards[0].interlocks << Interlock{QStringLiteral("blind"), {3, 4}};
    f.engine.start(f.config);
    f.take();
    const QString bench = QStringLiteral("bench");
    // The board as the sent bytes leave it, not as the engine reports it. The all-off of the start
    // is over by now, so all false is right.
    std::array<bool, 16> board{};
    bool together = false;
    connect(&f.engine, &StateEngine::commandSent, this, [&](const QString&, const QByteArray& b) {
        if (b == "on//" || b == "off//")
            board.fill(b == "on//");
        else
            board[b.left(2).toInt() - 1] = b.at(2) == '+';
        // Once true it stays true, so an overlap that lasts only for one command is not lost.
        together = together || (board[2] && board[3]);
    });
    // The pair switched back and forth among other traffic, faster than the line.
    for (int i = 0; i < 60; ++i) {
        // i % 7 walks through relays 5 to 11 and i % 2 alternates between 3 and 4. Each round
        // makes two requests, but only every third gives the line time for one command, so the
        // queue keeps merging.
        f.engine.setRelay(bench, 5 + i % 7, true, Source::Http);
        f.engine.setRelay(bench, 3 + i % 2, true, Source::Http);
        if (i % 3 == 0)
            f.clock.advance(LineQueue::duration(5));
    }
    // Lets the queue drain, so that the check below sees the board after the last command and not
    // halfway.
    f.take();
    QVERIFY(!together);
    QVERIFY(board[3] && !board[2]); // the last request: relay 4 on, 3 off
}

// Follows one relay through the life of a pulse: its end, its replacement by another pulse, its
// cancelling by a plain command, and the limits of its length.
void EngineTest::pulseEndsOffAndIsReplacedOrCancelled()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Off;
    f.engine.start(f.config);
    f.take();
    const QString bench = QStringLiteral("bench");
    QVERIFY(f.engine.pulse(bench, 5, 500ms, Source::Http).ok());
    QVERIFY(f.engine.board(bench)->relays[4].pulseUntil.has_value());
    // 499 ms and then 501 ms lie on either side of the 500 ms end, so an off that comes early
    // fails as surely as one that does not come.
    f.clock.advance(499ms);
    QCOMPARE(f.line.bytes, QByteArray("05+//"));
    f.clock.advance(2ms);
    QCOMPARE(f.line.bytes, QByteArray("05+//05-//"));
    RelayView relay = f.engine.board(bench)->relays[4];
    // The end of a pulse is a change of the engine's own, so it carries Timer and not the source
    // of the request.
    QCOMPARE(relay.source, std::optional(Source::Timer));
    QVERIFY(!relay.pulseUntil);
    f.take();

    // A second pulse replaces the first: it ends its own length after it was asked for.
    f.engine.pulse(bench, 5, 500ms, Source::Http);
    f.clock.advance(400ms);
    f.engine.pulse(bench, 5, 500ms, Source::Http);
    f.clock.advance(400ms);
    // 800 ms after the first pulse began, its end at 500 ms has passed without an off. The second
    // was asked for at 400 ms and so ends at 900 ms.
    QCOMPARE(f.line.bytes, QByteArray("05+//05+//"));
    f.clock.advance(101ms);
    QCOMPARE(f.line.bytes, QByteArray("05+//05+//05-//"));
    f.take();

    // A plain command cancels the pulse: the relay stays as commanded.
    f.engine.pulse(bench, 5, 500ms, Source::Http);
    f.engine.setRelay(bench, 5, true, Source::Http);
    // take() lets a full second pass, twice the pulse's length, and still no off follows the two
    // ons.
    QCOMPARE(f.take(), QByteArray("05+//05+//"));
    QVERIFY(f.engine.board(bench)->relays[4].on);
    // The default length, and lengths out of range.
    f.config.boards[0].pulseDefault = 200ms;
    f.engine.reconfigure(f.config);
    // A length of zero stands for the board's default, which is 200 ms since the reconfigure.
    f.engine.pulse(bench, 6, 0ms, Source::Http);
    f.clock.advance(201ms);
    QCOMPARE(f.line.bytes, QByteArray("06+//06-//"));
    // 25 hours is over the limit and is turned down, not shortened to fit.
    QCOMPARE(f.engine.pulse(bench, 6, 25h, Source::Http).code, Outcome::BadRequest);
}

void EngineTest::maxOnSwitchesOffOnceFromTheFirstOn()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Off;
    // Index 6 is relay 7; the others have no max-on here.
    f.config.boards[0].maxOn[6] = 10s;
    f.engine.start(f.config);
    f.take();
    const QString bench = QStringLiteral("bench");
    f.engine.setRelay(bench, 7, true, Source::Http);
    QVERIFY(f.engine.board(bench)->relays[6].failsafeAt.has_value());
    f.clock.advance(6s);
    f.engine.setRelay(bench, 7, true, Source::Http); // does not put the fail-safe off
    // Now 10.001 s after the first on. Had the repeated on restarted the limit, the off would come
    // only at 16 s.
    f.clock.advance(4s + 1ms);
    QCOMPARE(f.line.bytes, QByteArray("07+//07+//07-//"));
    QCOMPARE(f.engine.board(bench)->relays[6].source, std::optional(Source::Timer));
    // Off and on again starts it anew.
    f.line.bytes.clear();
    f.engine.setRelay(bench, 7, true, Source::Http);
    f.clock.advance(9s);
    // Nine seconds into the new on, the new ten-second limit has not run out and the earlier one
    // is over.
    QCOMPARE(f.line.bytes, QByteArray("07+//"));
}

// Takes the line through loss, return, a return that cannot be opened, and a device unusable from
// the start, checking the link state and the reason shown at each stage.
void EngineTest::linkDownRefusesAndReconnectReappliesPolicy()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Off;
    f.engine.start(f.config);
    f.take();
    const QString bench = QStringLiteral("bench");
    QSignalSpy links(&f.engine, &StateEngine::linkChanged);
    f.line.current->unplug();
    QCOMPARE(f.engine.board(bench)->link, LinkState::Lost);
    QCOMPARE(f.engine.board(bench)->reason, QStringLiteral("device disconnected"));
    const Outcome outcome = f.engine.setRelay(bench, 1, true, Source::Http);
    QCOMPARE(outcome.code, Outcome::LinkDown);
    // A refused request must leave the state alone, or a later restore would send a command its
    // caller was told had failed.
    QVERIFY(!f.engine.board(bench)->relays[0].on);

    f.line.current->plugBack();
    QCOMPARE(f.engine.board(bench)->link, LinkState::Open);
    // One signal for the loss and one for the return; the refused request in between adds none.
    QCOMPARE(links.count(), 2);
    QCOMPARE(f.take(), QByteArray("off//")); // the policy again, and nothing of the refused one

    // A node that lingers unusable after a loss keeps the board "lost" with the loss's reason,
    // and it is tried again later.
    f.line.usable = false;
    f.line.current->unplug();
    // Setting the flag is not a plugBack(): the engine has to come across the device again by
    // trying as time passes.
    f.line.present = true;
    f.clock.advance(6s);
    QCOMPARE(f.engine.board(bench)->link, LinkState::Lost);
    QCOMPARE(f.engine.board(bench)->reason, QStringLiteral("device disconnected"));
    f.line.usable = true;
    f.clock.advance(6s);
    QCOMPARE(f.engine.board(bench)->link, LinkState::Open);

    // A device that is there but unusable from the start is "failed", with the system's reason.
    EngineFixture g(dir_->filePath(QStringLiteral("other.json")));
    g.line.usable = false;
    g.engine.start(g.config);
    QCOMPARE(g.engine.board(bench)->link, LinkState::Failed);
    QCOMPARE(g.engine.board(bench)->reason, QStringLiteral("Permission denied"));
    g.line.usable = true;
    g.clock.advance(6s);
    QCOMPARE(g.engine.board(bench)->link, LinkState::Open);
}

void EngineTest::timersEndWhileTheLinkIsDown()
{
    EngineFixture f(stateFile());
    f.engine.start(f.config); // restore
    const QString bench = QStringLiteral("bench");
    // With no saved state the restore policy has nothing to send, so relay 2 becomes the only
    // known relay of the board.
    f.engine.pulse(bench, 2, 1s, Source::Http);
    f.take();
    f.engine.pulse(bench, 2, 1s, Source::Http);
    f.line.current->unplug();
    f.clock.advance(2s);
    // The pulse ran out with no line to send on. Its end is still entered in the engine's state,
    // so that it is not forgotten with the link.
    QCOMPARE(f.engine.board(bench)->relays[1].on, false);
    f.line.current->plugBack();
    // Restoring sends the state as it is now, so the relay is switched off and the on of the
    // finished pulse is not repeated. No other relay is known.
    QCOMPARE(f.take(), QByteArray("02-//"));
}

void EngineTest::restartKeepsStateAndEndsInterruptedPulses()
{
    const QString bench = QStringLiteral("bench");
    {
        EngineFixture f(stateFile());
        f.engine.start(f.config);
        f.engine.setRelay(bench, 1, true, Source::Web);
        f.engine.setRelay(bench, 16, false, Source::Mqtt);
        // An hour long, so that the restart interrupts it well before its end.
        f.engine.pulse(bench, 8, 1h, Source::Http);
        QCOMPARE(f.engine.board(bench)->relays[7].on, true);
        // Nothing else happens: the file already holds all of it.
    }
    EngineFixture f(stateFile());
    f.engine.start(f.config);
    const BoardView board = *f.engine.board(bench);
    QCOMPARE(board.relays[0].on, true);
    QCOMPARE(board.relays[0].source, std::optional(Source::Web));
    QCOMPARE(board.relays[15].known, true);
    // The pulse is not resumed: the start enters the relay as switched off by Timer, even though
    // its hour is not over.
    QCOMPARE(board.relays[7].on, false);
    QCOMPARE(board.relays[7].source, std::optional(Source::Timer));
    QVERIFY(!board.relays[7].pulseUntil);
    // Relay 3 was never commanded, so it stays unknown and the restore below leaves it out.
    QCOMPARE(board.relays[2].known, false);
    // Offs go first, in order of relay, and then the ons. The interrupted pulse of relay 8 is
    // among the offs.
    QCOMPARE(f.take(), QByteArray("08-//16-//01+//"));
}

void EngineTest::sinceIsTheHistorysNewestChange()
{
    const QString bench = QStringLiteral("bench");
    // UTC with milliseconds makes times comparable as text, whatever time zone each was kept in.
    const auto timeText = [](const QDateTime& time) {
        return time.toUTC().toString(Qt::ISODateWithMs);
    };
    // What the relay shows of its last change, and the same of the history's newest entry.
    const auto shown = [&](const RelayView& relay) {
        // Without a recorded change the list is empty and cannot match the six entries of
        // recorded(), so a missing change shows up as a failed comparison.
        return relay.change
                   ? QStringList{timeText(relay.since),     timeText(relay.change->time),
                                 sourceName(*relay.source), sourceName(relay.change->source),
                                 relay.change->who,         relay.change->client}
                   : QStringList{};
    };
    // Time and source appear twice because shown() reads each from two places, the relay itself
    // and its change, and both must agree with the history. An empty history gives a default
    // entry.
    const auto recorded = [&](EngineFixture& f, int relay) {
        const HistoryEntry entry = f.engine.history(bench, relay, 1).value(0);
        return QStringList{timeText(entry.time),
                           timeText(entry.time),
                           sourceName(entry.source),
                           sourceName(entry.source),
                           entry.who,
                           entry.client};
    };
    {
        EngineFixture f(stateFile());
        f.engine.start(f.config);
        QVERIFY(f.engine.setRelay(bench, 2, true, Origin(Source::Web, "panel", "192.0.2.7")).ok());
        f.clock.advance(5s);
        // Each finds relay 2 on already: none is a change, so none is its "since".
        QVERIFY(f.engine.setRelay(bench, 2, true, Origin(Source::Http, {}, "192.0.2.9")).ok());
        f.clock.advance(5s);
        // For relay 2 this changes nothing, but relay 3 goes on by it, so the two relays end with
        // different origins.
        QVERIFY(f.engine.setAll(bench, true, Origin(Source::Cli, "ops", "192.0.2.8")).ok());
        f.clock.advance(5s);
        QVERIFY(f.engine.setPattern(bench, {2, 3}, {}, Origin(Source::Mqtt)).ok());
        const BoardView board = *f.engine.board(bench);
        QCOMPARE(shown(board.relays[1]), recorded(f, 2));
        QCOMPARE(board.relays[1].change->who, QStringLiteral("panel"));
        QCOMPARE(shown(board.relays[2]), recorded(f, 3));
        QCOMPARE(board.relays[2].change->who, QStringLiteral("ops"));
    }
    // After a restart the state file gives the time and source, the history the rest.
    EngineFixture f(stateFile());
    f.engine.start(f.config);
    const BoardView board = *f.engine.board(bench);
    // The restore has just sent relay 2 on once more. That is no change either, so it must not
    // replace the time or origin of the first one.
    QCOMPARE(shown(board.relays[1]), recorded(f, 2));
    QCOMPARE(board.relays[1].change->client, QStringLiteral("192.0.2.7"));
}

void EngineTest::corruptStateIsKeptAside()
{
    QFile file(stateFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Well-formed JSON whose on is a text instead of a boolean, so it is the check of the contents
    // that must reject it and not the parser.
    file.write(
        "{\"version\":1,\"boards\":{\"bench\":{\"relays\":[{\"relay\":1,\"on\":\"yes\"}]}}}");
    // Closing writes out what is buffered, so the engine finds the whole file.
    file.close();
    EngineFixture f(stateFile());
    const StateEngine::StartReport report = f.engine.start(f.config);
    QVERIFY(report.stateProblem.contains(QStringLiteral("kept aside")));
    // Nothing is taken from a damaged file, so relay 1 is unknown rather than guessed to be on or
    // off.
    QCOMPARE(f.engine.board(QStringLiteral("bench"))->relays[0].known, false);
    // The end of the name is not fixed, so the copy is found by pattern.
    const QStringList aside =
        QDir(dir_->path()).entryList({QStringLiteral("state.json.corrupt-*")});
    QCOMPARE(aside.size(), 1);
    // And a fresh state replaced it.
    const StateStore::Loaded fresh = StateStore(stateFile()).load();
    QVERIFY2(fresh.problem.isEmpty(), qPrintable(fresh.problem));
    // No request was made, so this sequence can only come from a save made by the start itself.
    QVERIFY(fresh.sequence > 0);
    QVERIFY(fresh.boards.contains(QStringLiteral("bench")));
}

// A change reaches the line and the listeners first and the disk later. Its sequence number links
// the two: a caller who needs the change kept waits until saved() reports that number.
void EngineTest::savedOffTheLoopAfterTheLine()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Leave;
    f.engine.start(f.config);
    QSignalSpy saved(&f.engine, &StateEngine::saved);
    QSignalSpy changes(&f.engine, &StateEngine::relayChanged);
    // The sequence of the newest saved() signal, or 0 before the first one.
    auto savedUpTo = [&] { return saved.isEmpty() ? 0 : saved.constLast().at(0).toULongLong(); };
    const QString bench = QStringLiteral("bench");

    // On the line and announced before the call returns; saved() follows from the loop.
    const Outcome outcome = f.engine.setRelay(bench, 1, true, Source::Http);
    QVERIFY(outcome.ok());
    QVERIFY(outcome.sequence > 0);
    QCOMPARE(f.line.bytes, QByteArray("01+//"));
    QCOMPARE(changes.count(), 1);
    // The event loop has not run since the request, so no save can have been reported yet.
    QCOMPARE(saved.count(), 0);
    // Waiting this way runs the event loop for up to ten real seconds. The fixture's clock has no
    // part in it and stands still.
    QTRY_COMPARE_WITH_TIMEOUT(savedUpTo(), outcome.sequence, 10000);
    QVERIFY(inFile(stateFile())[0].on);

    // A flood: every change has a higher sequence, and the file ends with the last one.
    quint64 last = outcome.sequence;
    for (int i = 0; i < 200; ++i) {
        // The sixteen relays are gone through over and over with no loop run in between, so
        // changes come faster than they can be reported as saved.
        const Outcome next = f.engine.setRelay(bench, 1 + i % 16, i % 3 == 0, Source::Http);
        QVERIFY(next.sequence > last);
        last = next.sequence;
    }
    QTRY_COMPARE_WITH_TIMEOUT(savedUpTo(), last, 10000);
    QVERIFY(sameStates(inFile(stateFile()), f.engine.board(bench)->relays));

    // A pulse's end is saved too, though nobody waits for it.
    QVERIFY(f.engine.pulse(bench, 9, 100ms, Source::Http).ok());
    f.clock.advance(101ms);
    QCOMPARE(f.engine.board(bench)->relays[8].source, std::optional(Source::Timer));
    // The end of a pulse returns no Outcome and so no sequence to wait for; the file itself is
    // polled instead.
    QTRY_VERIFY_WITH_TIMEOUT(inFile(stateFile())[8].source == Source::Timer, 10000);
    QVERIFY(!inFile(stateFile())[8].on);

    // A stop writes what the saver has not written yet, before it returns.
    for (int i = 0; i < 50; ++i)
        f.engine.setRelay(bench, 1 + i % 16, i % 2 == 0, Source::Cli);
    f.engine.stop();
    // A plain comparison, without running the event loop first: the writing has to be finished
    // when stop() returns.
    QVERIFY(sameStates(inFile(stateFile()), f.engine.board(bench)->relays));
}

// A change that cannot be saved is still carried out, because the board has already received it.
// Only the promise that it survives a restart is withdrawn, through saveFailed().
void EngineTest::unsavableChangeIsSentAndReportedNotKept()
{
    // A regular file where the directory should be: no one can save there, root included.
    const QString blocker = dir_->filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString fileName = blocker + QStringLiteral("/state.json");
    EngineFixture f(fileName);
    f.config.boards[0].onConnect = OnConnect::Leave;
    const QRegularExpression warning(QStringLiteral("the state could not be saved"));
    // The engine saves at its start already, so the expected warning is registered beforehand. If
    // it did not come, the test would fail.
    QTest::ignoreMessage(QtWarningMsg, warning);
    f.engine.start(f.config);
    // Said once for the whole streak of failures.
    QTest::failOnWarning(warning);
    QSignalSpy changes(&f.engine, &StateEngine::relayChanged);
    QSignalSpy saved(&f.engine, &StateEngine::saved);
    QSignalSpy failed(&f.engine, &StateEngine::saveFailed);
    auto failedUpTo = [&] { return failed.isEmpty() ? 0 : failed.constLast().at(0).toULongLong(); };
    const QString bench = QStringLiteral("bench");

    // The bytes go out and the change stays in force: it is what the board has. Whoever waits
    // for it learns that it was not kept.
    const Outcome first = f.engine.setRelay(bench, 3, true, Source::Http);
    QVERIFY(first.ok());
    QCOMPARE(f.line.bytes, QByteArray("03+//"));
    QCOMPARE(changes.count(), 1);
    QVERIFY(f.engine.board(bench)->relays[2].on);
    // A failure reported for a later sequence covers this change too, hence at least and not
    // equal.
    QTRY_VERIFY_WITH_TIMEOUT(failedUpTo() >= first.sequence, 10000);
    const QString message = failed.constLast().at(1).toString();
    // Only the start of the message is compared; what follows names the file and the cause, which
    // differ between machines.
    QVERIFY2(message.startsWith(QStringLiteral("the state could not be saved, so the change was "
                                               "sent but would not survive a restart: cannot "
                                               "write ")),
             qPrintable(message));
    const Outcome second = f.engine.setRelay(bench, 4, true, Source::Http);
    QTRY_VERIFY_WITH_TIMEOUT(failedUpTo() >= second.sequence, 10000);
    QCOMPARE(saved.count(), 0);

    // Once the disk takes it again, the next change saves everything in force.
    QVERIFY(QFile::remove(blocker));
    // The directory takes the name of the removed file, so the engine's unchanged path can now be
    // written.
    QVERIFY(QDir().mkpath(blocker));
    const Outcome third = f.engine.setRelay(bench, 5, true, Source::Http);
    QTRY_VERIFY_WITH_TIMEOUT(
        !saved.isEmpty() && saved.constLast().at(0).toULongLong() >= third.sequence, 10000);
    const SavedRelays kept = inFile(fileName);
    // Relays 3 and 4 were switched while saving failed and were not asked for again. They are in
    // the file because a save writes the whole state and not just the latest change.
    QVERIFY(kept[2].on && kept[3].on && kept[4].on);
}

void EngineTest::reloadKeepsTheLineAndTakesNewLabels()
{
    EngineFixture f(stateFile());
    f.engine.start(f.config);
    QCOMPARE(f.line.opens, 1);
    QSignalSpy reloaded(&f.engine, &StateEngine::boardsChanged);
    // A copy to edit, so the running settings and the new ones differ only in what is set below.
    EngineSettings next = f.config;
    next.boards[0].labels[4] = QStringLiteral("Pump");
    next.boards[0].interlocks << Interlock{QStringLiteral("blind"), {3, 4}};
    f.engine.reconfigure(next);
    QCOMPARE(reloaded.count(), 1);
    // Still a single open: neither a label nor an interlock is a reason to close the line.
    QCOMPARE(f.line.opens, 1);
    QCOMPARE(f.engine.board(QStringLiteral("bench"))->relays[4].label, QStringLiteral("Pump"));
    // The all-on is refused because of the interlock just added, which shows that new rules apply
    // without a restart.
    QCOMPARE(f.engine.setAll(QStringLiteral("bench"), true, Source::Http).code, Outcome::Refused);
    // A new port is a new line, with the policy applied.
    next.boards[0].port = QStringLiteral("/dev/other");
    f.engine.reconfigure(next);
    QCOMPARE(f.line.opens, 2);
}

// The first row keeps the line open through the reload, the second forces a new one. The deadlines
// have to be the same in both cases.
void EngineTest::reloadKeepsDeadlines_data()
{
    QTest::addColumn<QString>("port");
    QTest::newRow("same port") << QStringLiteral("/dev/null-board");
    QTest::newRow("another port") << QStringLiteral("/dev/other");
}

void EngineTest::reloadKeepsDeadlines()
{
    QFETCH(QString, port);
    EngineFixture f(stateFile());
    f.config.boards[0].maxOn[6] = 3s;
    f.engine.start(f.config);
    f.take(); // the clock is now at 1 s
    const QString bench = QStringLiteral("bench");
    QVERIFY(f.engine.pulse(bench, 5, 2s, Source::Http).ok());
    QVERIFY(f.engine.setRelay(bench, 7, true, Source::Http).ok());
    // The clock goes from 1 s to 2 s here. The pulse is due at 3 s and the max-on of relay 7 at 4
    // s, so the reload falls in the middle of both.
    f.clock.advance(1s);
    const RelayView pulsed = f.engine.board(bench)->relays[4];
    const RelayView held = f.engine.board(bench)->relays[6];

    EngineSettings next = f.config;
    next.boards[0].port = port;
    f.engine.reconfigure(next);
    QCOMPARE(f.line.device, port);
    QCOMPARE(f.engine.board(bench)->link, LinkState::Open);
    // Compared with the copies taken before the reload: counting the time anew from the reload
    // would move both deadlines by one second.
    QCOMPARE(f.engine.board(bench)->relays[4].pulseUntil, pulsed.pulseUntil);
    QCOMPARE(f.engine.board(bench)->relays[6].failsafeAt, held.failsafeAt);
    // 2.999 s, one millisecond before the pulse ends. A new line has sent its restore by now, so
    // clearing the bytes leaves only what the deadlines cause.
    f.clock.advance(999ms);
    f.line.bytes.clear(); // a new line had its policy: 05+//07+//
    f.clock.advance(2ms);
    QCOMPARE(f.line.bytes, QByteArray("05-//")); // 2 s after the pulse began
    // 3.998 s: the max-on of relay 7 must not have acted yet.
    f.clock.advance(997ms);
    QCOMPARE(f.line.bytes, QByteArray("05-//"));
    f.clock.advance(3ms);
    QCOMPARE(f.line.bytes, QByteArray("05-//07-//")); // 3 s after relay 7 went on
    QCOMPARE(f.engine.board(bench)->relays[6].source, std::optional(Source::Timer));

    // A shorter max-on takes effect at once; none at all ends the fail-safe.
    f.engine.setRelay(bench, 7, true, Source::Http);
    next.boards[0].maxOn[6] = 1s;
    f.engine.reconfigure(next);
    // Past the new limit of one second but well short of the three that applied when the relay
    // went on, so the deadline must have been moved up.
    f.clock.advance(1001ms);
    QVERIFY(!f.engine.board(bench)->relays[6].on);
    f.engine.setRelay(bench, 7, true, Source::Http);
    // Without a max-on the deadline already running is dropped as well, and the relay stays on
    // however long it takes.
    next.boards[0].maxOn[6].reset();
    f.engine.reconfigure(next);
    QVERIFY(!f.engine.board(bench)->relays[6].failsafeAt);
    f.clock.advance(10s);
    QVERIFY(f.engine.board(bench)->relays[6].on);
}

// Today's 16-relay state of "bench", then the board turns out an 8-relay lcus: its own eight are
// restored and saved, relay 12 is never sent, and a 32-relay numato later has all 32.
void EngineTest::aBoardKeepsItsOwnCountOfRelays()
{
    SavedRelays relays{};
    for (int i = 0; i < RelayCount; ++i) {
        relays[i].relay = i + 1;
        relays[i].known = true;
        // Indexes 2 and 11 are relays 3 and 12: one inside the eight relays of the board
        // configured below, one beyond them.
        relays[i].on = i == 2 || i == 11;
        relays[i].source = Source::Http;
    }
    QString error;
    // Written directly through the store, so the file has sixteen relays without an engine having
    // had a say.
    QVERIFY2(StateStore::save(stateFile(), {{QStringLiteral("bench"), relays}}, error),
             qPrintable(error));

    const QString bench = QStringLiteral("bench");
    EngineFixture f(stateFile());
    f.config.boards[0].type = QStringLiteral("lcus");
    f.config.boards[0].relays = 8;
    f.engine.start(f.config);
    QCOMPARE(f.engine.board(bench)->relays.size(), 8);
    QVERIFY(f.engine.board(bench)->relays[2].on);
    // The restore sets the board's own relays only: 3 on, the seven others off.
    const QByteArray sent = f.take();
    QVERIFY2(sent.contains(QByteArray::fromHex("a00301a4")), sent.toHex(' ').constData());
    // Eight commands of four bytes each. A command for relay 12, or any other beyond the eighth,
    // would make it longer.
    QCOMPARE(sent.size(), 8 * 4);
    // The range in the message follows the board's own count and not the sixteen relays of the
    // file.
    QCOMPARE(f.engine.setRelay(bench, 9, true, Source::Http).message,
             QStringLiteral("relay must be 1 to 8"));
    QVERIFY(f.engine.setRelay(bench, 8, true, Source::Http).ok());
    // Stopping finishes the write, so the file can be read on the next line and by the next
    // engine.
    f.engine.stop();
    QCOMPARE(inFile(stateFile()).count, 8);
    QVERIFY(inFile(stateFile())[7].on);

    EngineFixture wide(stateFile());
    wide.config.boards[0].type = QStringLiteral("numato");
    wide.config.boards[0].relays = 32;
    wide.engine.start(wide.config);
    QCOMPARE(wide.engine.board(bench)->relays.size(), 32);
    QCOMPARE(wide.engine.board(bench)->relays[31].relay, 32);
    // Relay 8 was switched on while the board had eight relays, and it comes through the change of
    // type. Relay 32 was in no saved state, so it starts unknown.
    QVERIFY(wide.engine.board(bench)->relays[7].on);
    QVERIFY(!wide.engine.board(bench)->relays[31].known);
    wide.engine.stop();
    QCOMPARE(inFile(stateFile()).count, 32);
}

void EngineTest::savedDeadlineNeverOutlastsMaxOn()
{
    // Saved while the wall clock was 60 days ahead (a board without a real-time clock that
    // booted with a wrong time, since put right): the relay still goes off within its max-on.
    ManualClock reference;
    SavedRelays relays{};
    for (int i = 0; i < RelayCount; ++i)
        relays[i].relay = i + 1;
    RelayView& relay = relays[6];
    relay.known = true;
    relay.on = true;
    relay.source = Source::Http;
    relay.since = reference.wall().addDays(60).addSecs(-1);
    relay.failsafeAt = reference.wall().addDays(60);
    QString error;
    QVERIFY2(StateStore::save(stateFile(), {{QStringLiteral("bench"), relays}}, error),
             qPrintable(error));

    EngineFixture f(stateFile());
    f.config.boards[0].maxOn[6] = 5s;
    f.engine.start(f.config);
    const QString bench = QStringLiteral("bench");
    QVERIFY(f.engine.board(bench)->relays[6].on);
    // The saved deadline is cut to the start plus the max-on. Taken as it stands, it would leave
    // the relay on for 60 days.
    QCOMPARE(f.engine.board(bench)->relays[6].failsafeAt, f.clock.wall().addSecs(5));
    QCOMPARE(f.take(), QByteArray("07+//"));
    f.clock.advance(4s); // 5 s after the start
    QCOMPARE(f.line.bytes, QByteArray("07-//"));
    QCOMPARE(f.engine.board(bench)->relays[6].source, std::optional(Source::Timer));
}

// The leave policy gives up what it knew at a reconnect, but a relay that may still be on must not
// lose its time limit with it.
void EngineTest::leaveForgetsStatesButNotFailsafes()
{
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Leave;
    f.config.boards[0].maxOn[6] = 3s;
    f.engine.start(f.config);
    const QString bench = QStringLiteral("bench");
    f.engine.setRelay(bench, 7, true, Source::Http);
    f.take();
    // Replugged: nothing is known of the board any more, but relay 7 may well still be on.
    f.line.current->unplug();
    f.line.current->plugBack();
    QCOMPARE(f.engine.board(bench)->relays[6].known, false);
    QVERIFY(f.engine.board(bench)->relays[6].failsafeAt.has_value());
    // With the second spent in take() this makes 3.001 s since the relay went on. Losing and
    // regaining the line did not restart the limit.
    f.clock.advance(2001ms);
    // The off is sent although the relay's state is unknown at this moment. Having been commanded,
    // the relay is known again.
    QCOMPARE(f.line.bytes, QByteArray("07-//"));
    QCOMPARE(f.engine.board(bench)->relays[6].known, true);
}

void EngineTest::interlockAddedOverRelaysOnSwitchesThemOff()
{
    const QString bench = QStringLiteral("bench");
    const QRegularExpression warning(
        QStringLiteral("interlocked \\(blind\\) but were on together"));
    EngineSettings interlocked;
    {
        EngineFixture f(stateFile());
        f.engine.start(f.config);
        // Allowed so far: the interlock between 3 and 4 is not configured yet.
        f.engine.setPattern(bench, {3, 4, 5}, {}, Source::Http);
        f.take();
        interlocked = f.config;
        interlocked.boards[0].interlocks << Interlock{QStringLiteral("blind"), {3, 4}};
        // Has to be registered before the reconfigure that causes the warning, and again before
        // the start below, since each registration covers one message.
        QTest::ignoreMessage(QtWarningMsg, warning);
        f.engine.reconfigure(interlocked);
        // Both partners go off, instead of one being picked to stay on. Relay 5 is outside the
        // interlock and keeps its state.
        QCOMPARE(f.take(), QByteArray("03-//04-//"));
        QCOMPARE(f.engine.board(bench)->relays[2].source, std::optional(Source::Policy));
        QVERIFY(f.engine.board(bench)->relays[4].on);
        f.engine.setPattern(bench, {3}, {}, Source::Http);
        f.engine.setRelay(bench, 4, true, Source::Http); // switches 3 off first
        f.take();
    }
    // A state saved before the interlock was configured: restored with both off.
    {
        EngineFixture f(stateFile());
        f.engine.start(f.config);
        // The first engine left relay 4 on and 3 off. This one has no interlock, so switching 3 on
        // puts both on in the file.
        f.engine.setRelay(bench, 3, true, Source::Http);
    }
    EngineFixture f(stateFile());
    QTest::ignoreMessage(QtWarningMsg, warning);
    f.engine.start(interlocked);
    const BoardView board = *f.engine.board(bench);
    QVERIFY(!board.relays[2].on && !board.relays[3].on);
    // The conflict is settled before the restore is sent: 3 and 4 are among the offs and only
    // relay 5 is switched on.
    QCOMPARE(f.take(), QByteArray("03-//04-//05+//"));
}

// A board missing at the start is no reason to fail the start: it is reported, its saved state is
// kept, and it gets its policy once the device appears.
void EngineTest::absentBoardFailsAndIsTakenWhenItAppears()
{
    const QString bench = QStringLiteral("bench");
    {
        EngineFixture before(stateFile());
        before.engine.start(before.config);
        before.engine.setPattern(bench, {2, 6}, {3}, Source::Http);
    }
    EngineFixture f(stateFile());
    f.line.present = false;
    QSignalSpy links(&f.engine, &StateEngine::linkChanged);
    const StateEngine::StartReport report = f.engine.start(f.config);
    QCOMPARE(report.boardsMissing, 1);
    QCOMPARE(f.engine.board(bench)->link, LinkState::Failed);
    QCOMPARE(f.engine.board(bench)->reason, QStringLiteral("device not present"));
    QCOMPARE(links.count(), 1);
    // Refused like a request to a lost board, so relay 1 does not creep into the restore sent
    // further down.
    QCOMPARE(f.engine.setRelay(bench, 1, true, Source::Http).code, Outcome::LinkDown);
    QVERIFY(f.engine.board(bench)->relays[1].on); // what was saved stands
    f.clock.advance(7s);
    // While the path is missing the engine does not even try to open it, however much time passes.
    QCOMPARE(f.line.opens, 0);
    QCOMPARE(f.engine.board(bench)->link, LinkState::Failed);

    // The path appears: it is taken at once, and its policy sent.
    f.line.current->plugBack();
    QCOMPARE(f.engine.board(bench)->link, LinkState::Open);
    QCOMPARE(f.engine.board(bench)->reason, QString());
    // No time has passed since the device appeared, so only the first command of the restore is
    // out, and offs come before ons.
    QCOMPARE(f.line.bytes, QByteArray("03-//"));
    f.clock.advance(LineQueue::duration(10));
    QCOMPARE(f.line.bytes, QByteArray("03-//02+//06+//"));

    // Unplugged afterwards, it is lost, like any board that goes away.
    f.line.current->unplug();
    // Lost rather than Failed, since the board has been open in the meantime.
    QCOMPARE(f.engine.board(bench)->link, LinkState::Lost);
}

void EngineTest::requestsNeverMoveARelayMoreThanAsked()
{
    // Requests faster than the line, so that the queue merges them. Replayed on a model board,
    // a relay moves on the line only to a state it was commanded to since its last move there
    // (merging may skip a change, never add a move), and the interlock holds.
    EngineFixture f(stateFile());
    f.config.boards[0].onConnect = OnConnect::Off;
    f.config.boards[0].interlocks << Interlock{QStringLiteral("blind"), {3, 4}};
    f.engine.start(f.config);
    f.take();
    const QString bench = QStringLiteral("bench");
    // One bit for each state, so that a set of states fits in a number: 1 is off only, 2 on only,
    // 3 both.
    auto bit = [](bool on) { return on ? 2 : 1; };
    std::array<int, RelayCount> seen; // the states commanded since the relay last moved
    // The all-off at the start has been sent, so off is the one state commanded so far.
    seen.fill(bit(false));
    connect(
        &f.engine, &StateEngine::relayChanged, this,
        [&](const QString&, const RelayView& relay) { seen[relay.relay - 1] |= bit(relay.on); });
    // Replays the sent bytes as a board would, independently of what the engine believes.
    ModelBoard board;
    bool replayed = true;
    QStringList unasked;
    connect(&f.engine, &StateEngine::commandSent, this,
            [&](const QString&, const QByteArray& bytes) {
                // The engine's state is set before its commands leave, and announced after.
                const BoardView now = *f.engine.board(bench);
                const auto before = board.state();
                // feed() stands first so that it runs even after an earlier failure; the other way
                // round the model would stop following the line.
                replayed = board.feed(bytes) && replayed;
                for (int i = 0; i < RelayCount; ++i) {
                    // The signal for a change comes only after its command has left, so the newest
                    // state is added from the engine itself.
                    seen[i] |= bit(now.relays[i].on);
                    if (board.state()[i] == before[i])
                        continue;
                    // A relay that was only commanded off has 1 here. If an all-on switched it on,
                    // 1 & 2 would be 0 and the move would be noted as unasked. After an on and an
                    // off the set is 3 and either move is allowed.
                    if (!(seen[i] & bit(board.state()[i])))
                        unasked << QStringLiteral("relay %1 by %2 at %3 us")
                                       .arg(i + 1)
                                       .arg(QString::fromLatin1(bytes))
                                       .arg(f.clock.steady().count());
                    // A move uses up what was commanded before it. Only the state now in force
                    // remains, so moving away from it again takes a new command.
                    seen[i] = bit(now.relays[i].on);
                }
            });
    // A fixed seed repeats the same requests on every run, so a failure can be reproduced.
    QRandomGenerator random(1612);
    auto someRelays = [&] {
        QList<int> relays;
        for (int relay = 1; relay <= RelayCount; ++relay) {
            // Most of them, so that all-commands are worth trying.
            if (random.bounded(8) != 0)
                relays << relay;
        }
        return relays;
    };
    for (int i = 0; i < 3000; ++i) {
        const int relay = 1 + int(random.bounded(RelayCount));
        switch (random.bounded(6)) {
        case 0:
            f.engine.setRelay(bench, relay, random.bounded(2) == 1, Source::Http);
            break;
        case 1:
            f.engine.toggleRelay(bench, relay, Source::Http);
            break;
        case 2:
            // Asking for all on is refused here because of the interlock, so only the all-offs
            // among these calls reach the line.
            f.engine.setAll(bench, random.bounded(2) == 1, Source::Http);
            break;
        case 3:
            // Pulses of 1 to 20 ms last about as long as a few commands, so many of them end while
            // other requests are still waiting.
            f.engine.pulse(bench, relay, std::chrono::milliseconds(1 + random.bounded(20)),
                           Source::Http);
            break;
        // Two of the six draws end here, so about a third of the requests are patterns.
        default: {
            QList<int> on;
            QList<int> off;
            // Each relay goes into one list only, about one in four into on, so the pattern does
            // not contradict itself.
            for (int r : someRelays())
                (random.bounded(4) == 0 ? on : off) << r;
            // A pattern with both partners on would be refused and test nothing, so relay 4 is
            // taken out.
            if (on.contains(3) && on.contains(4))
                on.removeOne(4);
            f.engine.setPattern(bench, on, off, Source::Http);
        }
        }
        // 2 ms on average, less than the 3.5 ms a single command needs, so requests pile up and
        // get merged.
        f.clock.advance(std::chrono::microseconds(random.bounded(4000)));
    }
    f.clock.advance(30s); // pulses end, the line drains
    QVERIFY2(replayed, qPrintable(board.problem()));
    QVERIFY2(unasked.isEmpty(), qPrintable(unasked.join(QStringLiteral("; "))));
    // However much was merged on the way, the board must end in the state the engine reports for
    // each relay.
    for (int i = 0; i < RelayCount; ++i)
        QCOMPARE(board.on(i + 1), f.engine.board(bench)->relays[i].on);
    // A peak over the whole run, not the final state. A value of 1 means that the partners were on
    // in turn but not together.
    QCOMPARE(board.mostOnTogether({3, 4}), 1);
}

void EngineTest::longWaitsAreChained()
{
    // QTimer takes an int of milliseconds: 40 days would wrap and fire at once.
    SystemClock clock;
    QSignalSpy woke(&clock, &Clock::woke);
    // 40 days are 3,456,000,000 ms, while an int ends at 2,147,483,647.
    clock.wakeAt(clock.steady() + std::chrono::days(40));
    QVERIFY(clock.timerRunsFor() > 0ms);
    // The timer covers only a part of the wait, so it has to be started again until the time is
    // reached.
    QVERIFY(clock.timerRunsFor() <= SystemClock::LongestWait);
    QVERIFY(!woke.wait(300));
    // The new time takes the place of the one 40 days away. The five seconds allowed below are
    // only an upper bound for a slow machine.
    clock.wakeAt(clock.steady() + 5ms);
    QVERIFY(woke.wait(5000));
}

void EngineTest::systemClockCountsTimeAsleep()
{
#ifdef Q_OS_LINUX
    // CLOCK_MONOTONIC (QElapsedTimer's, QTimer's) stops while the machine sleeps; a max-on due
    // during a suspend must not wait for the sleep's length after the wake-up.
    const auto bootTime = [] {
        // Reads the boot clock directly from the system, as a measure independent of the class
        // under test.
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        return std::chrono::seconds(now.tv_sec) +
               std::chrono::duration_cast<Clock::Instant>(std::chrono::nanoseconds(now.tv_nsec));
    };
    SystemClock clock;
    const auto before = bootTime();
    const auto steady = clock.steady();
    // A reading between two of the boot clock, with the same origin and unit, has to come from a
    // clock that agrees with it.
    QVERIFY(before <= steady && steady <= bootTime());
    // Its instants outlive the process within one boot, and the boot is named.
    QCOMPARE(clock.bootId().size(), 36);
    // A separate clock object gives the same id, so it belongs to the boot and not to the object.
    // Saved instants can be matched to the boot they were taken in.
    QCOMPARE(SystemClock().bootId(), clock.bootId());
#else
    QSKIP("the boot clock is Linux's");
#endif
}

// Runs the tests under a QCoreApplication, which supplies the event loop for the waits above
// without needing a display. The moc file is included below because the Q_OBJECT class is declared
// in this source and not in a header.
QTEST_GUILESS_MAIN(EngineTest)
#include "tst_engine.moc"
