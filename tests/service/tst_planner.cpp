/*
 * Checks planCommands by the exact bytes it yields and by playing those bytes into a model board.
 * The tables spell relay states as strings, which states() turns into RelayStates, while bytesOf()
 * joins the planned commands in order, so a wrong order fails as surely as a wrong command. The
 * fixed rows cover all-commands, interlocks, inverted relays and other board types. The random
 * test covers combinations of the first three and checks the moves themselves: at most one per
 * relay, and at most one relay of an interlock on at a time.
 */
#include "BoardType.h"
#include "ModelBoard.h"
#include "Planner.h"

#include <QRandomGenerator>
#include <QTest>

using namespace quenvor::service;
using namespace quenvor::testing;

namespace {

/// "1" on, "0" off, "?" unknown (or, for a target, "." for none), one character a relay.
RelayStates states(const QString& text)
{
    // Entries start out empty, and any character but "1" or "0" leaves them so. A text shorter
    // than RelayCount therefore leaves the remaining relays unknown, or without a target, which
    // the rows for smaller boards rely on.
    RelayStates states{};
    for (int i = 0; i < RelayCount && i < text.size(); ++i) {
        if (text[i] == QLatin1Char('1') || text[i] == QLatin1Char('0'))
            states[i] = text[i] == QLatin1Char('1');
    }
    return states;
}

QByteArray bytesOf(const QList<LineCommand>& commands)
{
    QByteArray bytes;
    for (const LineCommand& command : commands)
        bytes += command.bytes();
    return bytes;
}

// One command per relay in the order given, so {3, 4} with on set gives "03+//04+//".
QByteArray singles(const QList<int>& relays, bool on)
{
    QByteArray bytes;
    for (int relay : relays)
        bytes += LineCommand{LineCommand::Kind::Relay, relay, on}.bytes();
    return bytes;
}

// Both ends are included, and numbers are relay numbers counted from 1, not indexes.
QList<int> range(int first, int last)
{
    QList<int> relays;
    for (int relay = first; relay <= last; ++relay)
        relays << relay;
    return relays;
}

} // namespace

class PlannerTest : public QObject {
    Q_OBJECT
private slots:
    void plan_data();
    void plan();
    void planInverted_data();
    void planInverted();
    void noRelayVisitsAThirdState();
    void planForType_data();
    void planForType();
};

// An all-command is expected only where it moves no relay away from its final state on the way.
// Relays are numbered from 1 in the interlocks and in the bytes, so the first character of a state
// string is relay 1.
void PlannerTest::plan_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QList<QList<int>>>("interlocks");
    QTest::addColumn<bool>("resend");
    QTest::addColumn<QByteArray>("bytes");

    const QList<QList<int>> none;
    const QList<QList<int>> blind{{3, 4}};
    // Relays 1, 5 and 9 might be on already, so an all-off could blink them; an all-on could do
    // the same to the other thirteen. What is left is 13 single offs, then 3 single ons.
    QTest::newRow("restart: 1, 5, 9 on, nothing known of the board: singles only")
        << "????????????????"
        << "1000100010000000" << none << true
        << singles({2, 3, 4, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16}, false) +
               singles({1, 5, 9}, true);
    QTest::newRow("restart: every target off is one all-off")
        << "????????????????"
        << "0000000000000000" << none << true << QByteArray("off//");
    QTest::newRow("restart: every target on is one all-on")
        << "????????????????"
        << "1111111111111111" << none << true << QByteArray("on//");
    // Relay 16 is unknown and nobody asked for it to change, so "off//" might switch off something
    // that is on.
    QTest::newRow("restart: a relay without a target keeps an all-command away")
        << "????????????????"
        << "000000000000000." << none << true << singles(range(1, 15), false);
    QTest::newRow("pattern from all on: relay 1 stays on, no all-off")
        << "1111111111111111"
        << "1000000000000000" << none << false << singles(range(2, 16), false);
    // Relays 15 and 16 are on, so "on//" does not move them and their single offs are their only
    // move. Three commands replace sixteen.
    QTest::newRow("all-on where the two that end off are on already")
        << "0000000000000011"
        << "1111111111111100" << none << false << QByteArray("on//15-//16-//");
    QTest::newRow("no all-on over two known off that stay off")
        << "0000000000000000"
        << "11111111111111.." << none << false << singles(range(1, 14), true);
    // Relays 15 and 16 are already where they should be. "on//" would switch them on just to be
    // switched off again.
    QTest::newRow("no all-on over two known off that go off")
        << "0000000000000000"
        << "1111111111111100" << none << false << singles(range(1, 14), true);
    // Relay 16 has no target but is known to be off, so the all-off leaves it as it was. Relay 13
    // is off too and moves once, with "13+//".
    QTest::newRow("all-off where the one that ends on is off already")
        << "1111111111110000"
        << "000000000000100." << none << false << QByteArray("off//13+//");
    // Relay 15 alone stands in the way here: it is unknown and has no target. Relay 14 is known
    // off and wants off, so without resend it gets no command.
    QTest::newRow("no all-off over an unknown relay without a target")
        << "11111111111100?0"
        << "00000000000010.." << none << false
        << singles(range(1, 12), false) + singles({13}, true);
    QTest::newRow("unknown relays that all go off: all-off")
        << "1111111111111???"
        << "0000000000000000" << none << false << QByteArray("off//");
    // Relay 1 is on and relay 6 is off, as asked; only relay 3 has to move.
    QTest::newRow("only what differs")
        << "1000000000000000"
        << "1.1..0.........." << none << false << QByteArray("03+//");
    // With resend set, a command goes out even though the relay is known to be in its target
    // state. The next row is the same case without it and expects no bytes.
    QTest::newRow("a single command is sent again when asked")
        << "0000100000000000"
        << "....1..........." << none << true << QByteArray("05+//");
    QTest::newRow("nothing to do") << "0000100000000000"
                                   << "....1..........." << none << false << QByteArray();
    QTest::newRow("interlock: the partner goes off first")
        << "0010000000000000"
        << "...1............" << blind << true << QByteArray("03-//04+//");
    // Relay 4 has no target, yet it may be on, so it has to be switched off before relay 3 goes
    // on.
    QTest::newRow("interlock: an unknown partner goes off first")
        << "???????????????"
        << "..1............." << blind << true << QByteArray("04-//03+//");
    QTest::newRow("interlock: a partner known off is left alone")
        << "0000000000000000"
        << "..1............." << blind << true << QByteArray("03+//");
    // Relay 3 has no target and is off. An all-on would close it together with its partner, relay
    // 4.
    QTest::newRow("interlock: never an all-on")
        << "0000000000000000"
        << "11.1111111111111" << blind << false
        << singles({1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, true);
    QTest::newRow("interlock: all-off is fine")
        << "1101111111111111"
        << "0000000000000000" << blind << true << QByteArray("off//");
    // Relays 3 and 4 are both off beforehand, so the all-off does not move relay 4 and its single
    // on is its one move.
    QTest::newRow("interlock: all-off, then the one on")
        << "1100111111111111"
        << "0001000000000000" << blind << false << QByteArray("off//04+//");
    QTest::newRow("no all-off over the one that stays on")
        << "1101111111111111"
        << "0001000000000000" << blind << false
        << singles({1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false);
}

void PlannerTest::plan()
{
    QFETCH(QString, current);
    QFETCH(QString, target);
    QFETCH(QList<QList<int>>, interlocks);
    QFETCH(bool, resend);
    QFETCH(QByteArray, bytes);
    const Plan plan = planCommands(states(current), states(target), interlocks, Inversions{},
                                   resend, Source::Http);
    QCOMPARE(bytesOf(plan.commands), bytes);
}

// States are the loads'; "1" in `inverted` marks a normally-closed relay.
void PlannerTest::planInverted_data()
{
    QTest::addColumn<QString>("inverted");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QList<QList<int>>>("interlocks");
    QTest::addColumn<QByteArray>("bytes");
    const QString mixed = QStringLiteral("0010000000000001");
    const QString every = QStringLiteral("1111111111111111");
    QTest::newRow("inverted on is the coil's off")
        << mixed << "????????????????"
        << "..1............." << QList<QList<int>>{} << QByteArray("03-//");
    QTest::newRow("inverted off is the coil's on")
        << mixed << "????????????????"
        << "..0............0" << QList<QList<int>>{} << QByteArray("03+//16+//");
    // Commands follow relay order, with the coil's sign flipped at 3 and 16, the two inverted
    // relays.
    QTest::newRow("mixed: all on without an all-command")
        << mixed << "0000000000000000"
        << "1111111111111111" << QList<QList<int>>{}
        << singles({1, 2}, true) + singles({3}, false) + singles(range(4, 15), true) +
               singles({16}, false);
    QTest::newRow("mixed: all off from unknown without an all-command")
        << mixed << "????????????????"
        << "0000000000000000" << QList<QList<int>>{}
        << singles({1, 2}, false) + singles({3}, true) + singles(range(4, 15), false) +
               singles({16}, true);
    QTest::newRow("every relay inverted: all on is the coils' all-off")
        << every << "????????????????"
        << "1111111111111111" << QList<QList<int>>{} << QByteArray("off//");
    QTest::newRow("every relay inverted: all off is the coils' all-on")
        << every << "1111111111111111"
        << "0000000000000000" << QList<QList<int>>{} << QByteArray("on//");
    // Load 1 is on with its coil off. "01+//" energises the coil and so drops load 1 before load 2
    // goes on.
    QTest::newRow("interlock: the inverted partner's off (its coil's on) leaves first")
        << QStringLiteral("1000000000000000") << "1000000000000000"
        << ".1.............." << QList<QList<int>>{{1, 2}} << QByteArray("01+//02+//");
    // The coils' all-on would be the loads' all-off; an all-off of the coils would put 1 and 2 on
    // together.
    QTest::newRow("every relay inverted and interlocked: only the loads' all-off")
        << every << "0000000000000000"
        << "1011111111111111" << QList<QList<int>>{{1, 2}}
        << QByteArray("on//") + singles({1}, false) + singles(range(3, 16), false);
}

// Unlike states(), this reads every one of the RelayCount characters with at(), so a row's
// `inverted` text must be full length. Resend is on for all rows, so known states do not suppress
// commands.
void PlannerTest::planInverted()
{
    QFETCH(QString, inverted);
    QFETCH(QString, current);
    QFETCH(QString, target);
    QFETCH(QList<QList<int>>, interlocks);
    QFETCH(QByteArray, bytes);
    Inversions inversions{};
    for (int i = 0; i < RelayCount; ++i)
        inversions[i] = inverted.at(i) == QLatin1Char('1');
    const Plan plan =
        planCommands(states(current), states(target), interlocks, inversions, true, Source::Http);
    QCOMPARE(bytesOf(plan.commands), bytes);
}

// Draws a random wiring, board, knowledge and request, plans from the knowledge alone, then feeds
// the bytes to a model holding the real state. A plan that leans on a relay it doesn't know can so
// be caught by the model.
void PlannerTest::noRelayVisitsAThirdState()
{
    // Fixed seed: a failure names the same case on every run.
    QRandomGenerator random(20261216);
    for (int round = 0; round < 5000; ++round) {
        QList<QList<int>> interlocks;
        if (random.bounded(3) == 0) {
            // The first relay is 1 to 14, so a group of three ends at 16 at the latest.
            const int first = 1 + int(random.bounded(14));
            interlocks << QList<int>{first, first + 1, first + 2};
        }
        // Without an interlock, value(0) gives an empty list, so no relay counts as being in the
        // group.
        const QList<int> group = interlocks.value(0);
        // What the board really has, what the engine knows of it, and what is asked for: none
        // of them with two relays of the interlock on.
        std::array<bool, RelayCount> real{};
        RelayStates current{};
        RelayStates target{};
        bool groupOn = false;
        bool groupTarget = false;
        for (int i = 0; i < RelayCount; ++i) {
            const bool inGroup = group.contains(i + 1);
            real[i] = random.bounded(2) == 1 && !(inGroup && groupOn);
            groupOn = groupOn || (inGroup && real[i]);
            // About one relay in three stays unknown to the planner. What it does know is always
            // true of the board.
            if (random.bounded(3) != 0)
                current[i] = real[i];
            switch (random.bounded(3)) {
            case 0:
                break;
            case 1:
                target[i] = false;
                break;
            default:
                // The first relay of the group to draw "on" gets it, and later ones that draw it
                // get off instead. This keeps the request itself within the interlock.
                target[i] = !(inGroup && groupTarget);
                groupTarget = groupTarget || (inGroup && *target[i]);
            }
        }
        // Now and then every relay the same, so that all-commands are tried too.
        if (random.bounded(4) == 0) {
            // All-on is drawn only without an interlock, since it would ask for several relays of
            // the group at once. About one relay in eight keeps its earlier target, which gives
            // near-uniform requests as well.
            const bool all = random.bounded(2) == 1 && group.isEmpty();
            for (int i = 0; i < RelayCount; ++i) {
                if (random.bounded(8) != 0)
                    target[i] = all;
            }
        }
        const bool resend = random.bounded(2) == 1;
        // None inverted, all of them, or a mix.
        Inversions inverted{};
        const quint32 wiring = random.bounded(3);
        std::array<bool, RelayCount> coils{};
        std::array<bool, RelayCount> wired{}; // today's board: its 16 relays of `inverted`
        for (int i = 0; i < RelayCount; ++i) {
            inverted[i] = wiring == 1 || (wiring == 2 && random.bounded(2) == 1);
            wired[i] = inverted[i];
            // The model starts from coils, so load states are converted: a load that is on through
            // an inverted relay means a coil that is off.
            coils[i] = real[i] != inverted[i];
        }
        const Plan plan = planCommands(current, target, interlocks, inverted, resend, Source::Http);
        ModelBoard board(coils, wired);
        const QByteArray bytes = bytesOf(plan.commands);
        QVERIFY2(board.feed(bytes), qPrintable(board.problem()));
        for (int relay = 1; relay <= RelayCount; ++relay) {
            const int i = relay - 1;
            // The plan's own final state for this relay. Where it is empty, the relay must still
            // be as the board really had it, even if the planner didn't know that state.
            const auto end = plan.targets[i];
            const QString where = QStringLiteral("round %1, relay %2, bytes %3")
                                      .arg(round)
                                      .arg(relay)
                                      .arg(QString::fromLatin1(bytes));
            // Where it is going, or where it was; one move at most.
            QVERIFY2(board.moves(relay) <= 1, qPrintable(where));
            QVERIFY2(board.loadOn(relay) == (end ? *end : real[i]), qPrintable(where));
            // Checked apart from the load: the plan must also report the requested state as its
            // target.
            if (target[i])
                QVERIFY2(end == target[i], qPrintable(where));
        }
        // The final states alone would miss two relays that were on together only for a moment
        // between commands.
        if (!group.isEmpty())
            QVERIFY2(board.mostOnTogether(group) <= 1, qPrintable(bytes));
    }
}

void PlannerTest::planForType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("relays");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("bytes");
    // A type without an all-command gets singles, in its own frames; one with a pattern
    // command sets every relay in one frame where the rules allow it.
    // clang-format off
    QTest::newRow("lcus all off") << "lcus" << 4 << "1111" << "0000"
                                  << QByteArray::fromHex("a00100a1a00200a2a00300a3a00400a4");
    QTest::newRow("kmtronic all on") << "kmtronic" << 2 << "00" << "11"
                                     << QByteArray::fromHex("ff0101ff0201");
    // One "writeall" carries the whole board as a hex mask: 00 for eight relays off.
    QTest::newRow("numato all off") << "numato" << 8 << "11111111" << "00000000"
                                    << QByteArray("relay writeall 00\r");
    // Relay 8 has no target but is known to be on, so its bit can be set in the mask without
    // moving it: ff, not 7f.
    QTest::newRow("numato all on but one") << "numato" << 8 << "00000001" << "1111111."
                                           << QByteArray("relay writeall ff\r");
    // A Write Multiple Coils frame: from coil 0, 0008 coils, one data byte, ff for all eight on,
    // then the CRC. The states are unknown, but every relay has a target, so none is changed
    // unasked.
    QTest::newRow("modbus all on") << "modbus-rtu" << 8 << "????????" << "11111111"
                                   << QByteArray::fromHex("010f0000000801ffbed5");
    // clang-format on
}

void PlannerTest::planForType()
{
    QFETCH(QString, type);
    QFETCH(int, relays);
    QFETCH(QString, current);
    QFETCH(QString, target);
    QFETCH(QByteArray, bytes);
    // The result is dereferenced unchecked, so a row's type must be a name that findBoardType
    // knows.
    const quenvor::BoardType& boardType = *quenvor::findBoardType(type);
    // Types identified by a bus address are given address 1, the others 0.
    const auto frames = quenvor::makeBoardFrames(
        boardType, relays, boardType.identity == quenvor::BoardIdentity::BusAddress ? 1 : 0);
    QVERIFY(frames);
    // Relays beyond the board's count have neither state nor target here, because the row's
    // strings are shorter. `frames` keeps ownership and only lends the planner a pointer.
    const Plan plan = planCommands(states(current), states(target), {}, Inversions{}, false,
                                   Source::Http, frames.get());
    // Some frames are binary, so both sides are compared as spaced hex, which keeps a failure
    // readable.
    QCOMPARE(bytesOf(plan.commands).toHex(' '), bytes.toHex(' '));
}

QTEST_GUILESS_MAIN(PlannerTest)
#include "tst_planner.moc"
