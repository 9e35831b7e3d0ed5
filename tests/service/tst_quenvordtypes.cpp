/*
 * Runs the service as a process against a scripted board process and checks, for several serial
 * board types, that what goes in over HTTP comes out at the board and that the API reports it
 * truthfully. The tests share one order: start the board, wait for its port name, write a
 * configuration naming that port, start the service, wait for its URL, then send requests. Two
 * views are compared throughout: the lines the board shows, and the JSON the service gives.
 * Commands written to the board process play the part of someone switching relays at the board or
 * of a board falling silent. Both sides work on their own time, so most effects are awaited with a
 * timeout instead of read once.
 */
#include "../tools/BoardProcess.h"
#include "ServiceProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>

using namespace quenvor::testing;

namespace {

// The relays as the board shows them, from its --script lines.
quint32 stateShown(const QStringList& lines)
{
    // Both patterns are anchored at each end, so "relay 3 on at the board", a change made at the
    // board itself, does not count as something the service sent. The address is accepted but
    // dropped: lines from several boards would be folded into one state, which is why shownAt()
    // exists.
    static const QRegularExpression relay(
        QStringLiteral("^(?:address \\d+: )?relay (\\d+) (on|off)$"));
    static const QRegularExpression pattern(QStringLiteral("^all relays to ([0-9a-fA-F]+)$"));
    quint32 state = 0;
    // Replays the lines in order from all relays off; later lines win. No lines at all give 0, the
    // same as a board that was switched off.
    for (const QString& line : lines) {
        if (const auto match = relay.match(line); match.hasMatch()) {
            // Relay numbers start at 1 and bits at 0: relay 3 is 1u << 2 = 0b100, so "relay 3 on"
            // turns 0b001 into 0b101, and "relay 3 off" turns it back.
            const quint32 bit = 1u << (match.captured(1).toInt() - 1);
            state = match.captured(2) == u"on" ? state | bit : state & ~bit;
        } else if (const auto all = pattern.match(line); all.hasMatch()) {
            // A pattern line replaces the whole state instead of adding to it: "all relays to f"
            // gives 0b1111 whatever went before.
            state = all.captured(1).toUInt(nullptr, 16);
        }
    }
    return state;
}

// A service for one board, "bench", on `board`'s pty; no type: today's board.
QString writeConfig(const QTemporaryDir& dir, const BoardProcess& board, const QString& type,
                    const QByteArray& keys)
{
    // The path is returned only if the file could be opened; an empty string means failure, and
    // callers check for it before starting a service.
    const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // Port 0 lets the system pick a free port, so the address is known only from the service once
    // it runs. `keys` comes last and so falls inside [board.bench]; it must hold whole lines, each
    // with its line end.
    file.write("[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = "
               "/dev/" +
               board.PortName() + "\n" +
               (type.isEmpty() ? QByteArray() : "type = " + type.toLatin1() + "\n") + keys);
    // The file is closed, and its buffer written out, when `file` goes out of scope here, so the
    // caller can start the service on it at once.
    return config;
}

QJsonObject boardOf(QNetworkAccessManager& manager, const ServiceProcess& service)
{
    // Asks anew on every call, so it can stand inside a QTRY macro. A body that is not a JSON
    // object gives an empty one, whose values read as "", false or 0, and the macro simply tries
    // again.
    return QJsonDocument::fromJson(
               send(manager, "GET", QUrl(service.url + "/api/v1/boards/bench")).body)
        .object();
}

QJsonObject relayOf(QNetworkAccessManager& manager, const ServiceProcess& service, int relay)
{
    // The list is indexed from 0 and relays from 1. A relay that is not in the list gives an empty
    // object, for which "on" reads false just as for a relay that is off.
    return boardOf(manager, service).value("relays").toArray().at(relay - 1).toObject();
}

// What the board at `address` was told, from the lines of several boards on one line.
QStringList shownAt(const QStringList& lines, int address)
{
    // The colon and space belong to the prefix: address 1 does not match "address 10: ", and a
    // line such as "address 2 silent at the board" is not taken for something the board was told.
    const QString prefix = QStringLiteral("address %1: ").arg(address);
    QStringList at;
    for (const QString& line : lines) {
        // The prefix is cut off, so the result can be compared with plain "relay 1 on" lines, in
        // the order they came.
        if (line.startsWith(prefix))
            at << line.mid(prefix.size());
    }
    return at;
}

} // namespace

// Qt Test runs each private slot as a test, and runs it once per row of the slot with the same
// name plus "_data". The names must keep matching, and a QFETCH must use the column's name and
// exact type.
class QuenvordTypesTest : public QObject {
    Q_OBJECT
private slots:
    // `relays` is both what the board is started with and what the API must report. Where a row
    // has a "relays" key the two numbers must agree; rows without one rely on the count the
    // service takes for that type, such as 16 for numato.
    void drivesEachSerialType_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("relays");
        QTest::addColumn<QByteArray>("keys");
        QTest::newRow("lcus") << "lcus" << 4 << QByteArray("relays = 4\n");
        QTest::newRow("lcus of 8") << "lcus" << 8 << QByteArray("relays = 8\n");
        QTest::newRow("kmtronic") << "kmtronic" << 8 << QByteArray();
        QTest::newRow("numato") << "numato" << 16 << QByteArray();
        // The label sits on relay 32, which exists only because of the count given beside it;
        // without that key this type has 16 relays.
        QTest::newRow("numato of 32")
            << "numato" << 32 << QByteArray("relays = 32\nlabel.32 = last\n");
        // The address must be the one the test passes to the board process, 5.
        QTest::newRow("modbus-rtu") << "modbus-rtu" << 8 << QByteArray("address = 5\n");
    }

    // Switching, a pattern and all on and off reach the board in its own frames; the board lists
    // its own relays, and one it does not have is refused with its count.
    void drivesEachSerialType()
    {
        QFETCH(QString, type);
        QFETCH(int, relays);
        QFETCH(QByteArray, keys);
        // --script makes the board show what it is told as lines, which Shown() returns and
        // stateShown() replays.
        QStringList arguments{"--script", "--type", type, "--relays", QString::number(relays)};
        if (type == u"modbus-rtu")
            arguments << "--address"
                      << "5";
        BoardProcess board(arguments);
        // The port name is empty until the board process has opened its pty, and the configuration
        // below cannot be written without it.
        QTRY_VERIFY(!board.PortName().isEmpty());

        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The two numbered keys override the general "off" for relays 1 and 3, which gives a state
        // that is neither all on nor all off and so shows that both kinds of key were applied.
        file.write(
            "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = "
            "/dev/" +
            board.PortName() + "\ntype = " + type.toLatin1() + "\n" + keys +
            "on-connect = off\non-connect.1 = on\non-connect.3 = on\n");
        // `file` lives until the end of the test, so it has to be closed by hand: the service must
        // not find a file whose last part is still in the buffer.
        file.close();
        ServiceProcess service(config);
        // service.url is used for every request below, so nothing may be sent before this wait has
        // succeeded. On failure the service's log is printed.
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        // Shifting a 32-bit value by 32 is undefined, so 32 relays get their mask written out.
        // Otherwise 4 relays give (1 << 4) - 1 = 0b1111, and 16 give 0xFFFF.
        const quint32 all = relays >= 32 ? 0xFFFFFFFFu : (1u << relays) - 1;
        // The connect's policy: relays 1 and 3 on, the others off.
        QTRY_COMPARE(stateShown(board.Shown()), 0b101u);
        QVERIFY2(board.Shown().filter("warning").isEmpty(), qPrintable(board.Shown().join('\n')));

        QNetworkAccessManager manager;
        const auto api = [&](const QByteArray& method, const QString& path,
                             const QByteArray& body) {
            return send(manager, method, QUrl(service.url + "/api/v1/boards/bench" + path), body,
                        {{"Content-Type", "application/json"}});
        };
        const QJsonArray listed =
            QJsonDocument::fromJson(api("GET", "", {}).body).object().value(u"relays").toArray();
        // The length together with the last entry's number pins down the numbering: a list counted
        // from 0 would have the right length but end one too low.
        QCOMPARE(listed.size(), relays);
        QCOMPARE(listed.last().toObject().value(u"relay").toInt(), relays);
        // The status says that the request was accepted, not that the board has it, so the board's
        // lines are awaited separately. Relay 2 joins relays 1 and 3: 0b101 becomes 0b111.
        QCOMPARE(api("PUT", "/relays/2", R"({"on":true})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0b111u);
        // One request switches in both directions: 0b111 loses bits 0 and 2 and keeps bit 1,
        // leaving 0b010.
        QCOMPARE(api("PUT", "/relays", R"({"on":[2],"off":[1,3]})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0b010u);
        QCOMPARE(api("POST", "/all", R"({"on":true})").status, 200);
        // Compared with the exact mask, so a pattern with bits set beyond the board's last relay
        // would fail here too.
        QTRY_COMPARE(stateShown(board.Shown()), all);
        QCOMPARE(api("POST", "/all", R"({"on":false})").status, 200);
        QTRY_COMPARE(stateShown(board.Shown()), 0u);

        // The last relay is the board's own; the next one, and 0, are not.
        QCOMPARE(api("PUT", QStringLiteral("/relays/%1").arg(relays), R"({"on":true})").status,
                 200);
        // Everything was off before, so only the last relay's bit may be set: 0b1000 for 4 relays,
        // 0x80000000 for 32, which fits because the shift is unsigned.
        QTRY_COMPARE(stateShown(board.Shown()), 1u << (relays - 1));
        const QByteArray refusal = QStringLiteral("relay must be 1 to %1").arg(relays).toUtf8();
        // The numbers just outside the range at both ends; for 8 relays these are 9 and 0, and
        // both must be answered with "relay must be 1 to 8".
        for (const int beyond : {relays + 1, 0}) {
            const Exchange put =
                api("PUT", QStringLiteral("/relays/%1").arg(beyond), R"({"on":true})");
            QCOMPARE(put.status, 400);
            QVERIFY2(put.body.contains(refusal), put.body.constData());
        }
        // The range holds for relays listed in a pattern as well, and below for the relay asked
        // for in the history; both must name the same limits.
        const Exchange pattern =
            api("PUT", "/relays", QStringLiteral(R"({"on":[%1]})").arg(relays + 1).toUtf8());
        QCOMPARE(pattern.status, 400);
        QVERIFY2(pattern.body.contains(refusal), pattern.body.constData());
        const Exchange history =
            api("GET", QStringLiteral("/history?relay=%1").arg(relays + 1), {});
        QCOMPARE(history.status, 400);
        QVERIFY2(history.body.contains(refusal), history.body.constData());
        // Checked once more at the end, so that it covers the frames of every request above and
        // not just those of the connect.
        QVERIFY2(board.Shown().filter("warning").isEmpty(), qPrintable(board.Shown().join('\n')));
    }

    // These are types whose relays can be read back. There is no row for lcus, whose states
    // saysWhetherEachStateIsConfirmed() expects to be only assumed at connect.
    void readsTheBoardAtConnect_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("keys");
        QTest::newRow("kmtronic") << "kmtronic" << QStringList{} << QByteArray();
        QTest::newRow("numato") << "numato" << QStringList{} << QByteArray();
        QTest::newRow("modbus-rtu")
            << "modbus-rtu" << QStringList{"--address", "5"} << QByteArray("address = 5\n");
    }

    // A board that does not answer at connect is lost with the reason, and taken once it
    // answers; its relays are then known as it says, and "leave" sends nothing. Polls see a
    // change made at the board, and a board that stops answering.
    void readsTheBoardAtConnect()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, keys);
        BoardProcess board(QStringList{"--script", "--type", type} + arguments);
        QTRY_VERIFY(!board.PortName().isEmpty());
        // Relay 3 is switched on before the board falls silent and before the service exists, so
        // the service can learn of it only by reading the board later.
        board.process.write("on 3\nsilent\n");
        // Waiting for both lines makes sure that the board is already silent when the service
        // first asks; otherwise the first connect could succeed.
        QTRY_COMPARE(board.Shown(),
                     (QStringList{"relay 3 on at the board", "silent at the board"}));

        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // "leave" takes the relays as they are read, with relay 5 alone under a policy of its own.
        // The short poll lets the changes further down be noticed without any request.
        file.write(
            "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = "
            "/dev/" +
            board.PortName() + "\ntype = " + type.toLatin1() + "\n" + keys +
            "on-connect = leave\non-connect.5 = off\npoll = 300ms\n");
        file.close();
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        // Each call fetches the board again, so the waits below see the present state and not a
        // copy.
        const auto boardJson = [&] {
            return QJsonDocument::fromJson(
                       send(manager, "GET", QUrl(service.url + "/api/v1/boards/bench")).body)
                .object();
        };
        QTRY_VERIFY_WITH_TIMEOUT(
            boardJson().value("reason").toString().startsWith("no answer from the board"), 10000);
        // Compared without waiting: by the time the reason can be read, the link must already say
        // "lost".
        QCOMPARE(boardJson().value("link").toString(), QStringLiteral("lost"));

        board.process.write("answer\n");
        QTRY_COMPARE_WITH_TIMEOUT(boardJson().value("link").toString(), QStringLiteral("open"),
                                  20000);
        // Fetched once, right after the link opened, so an open link has to mean that the relays
        // have been read. Index 2 is relay 3, switched on earlier; index 0 is relay 1, which shows
        // that "off" can be known too.
        const QJsonArray relays = boardJson().value("relays").toArray();
        QCOMPARE(relays.at(2).toObject().value("on").toBool(), true);
        QCOMPARE(relays.at(2).toObject().value("known").toBool(), true);
        QCOMPARE(relays.at(2).toObject().value("state").toString(), QStringLiteral("confirmed"));
        QCOMPARE(relays.at(0).toObject().value("on").toBool(), false);
        QCOMPARE(relays.at(0).toObject().value("known").toBool(), true);
        // Relay 5 was read off already: nothing to send.
        QVERIFY2(board.Shown().filter(QRegularExpression("^(address 5: )?relay|^all")).size() == 1,
                 qPrintable(board.Shown().join('\n')));

        // A change at the board is seen within a poll, recorded as the board's, and not fought.
        board.process.write("on 7\n");
        // Index 6 is relay 7.
        const auto relay7 = [&] { return boardJson().value("relays").toArray().at(6).toObject(); };
        QTRY_VERIFY_WITH_TIMEOUT(relay7().value("on").toBool(), 5000);
        QCOMPARE(relay7().value("source").toString(), QStringLiteral("board"));
        QCOMPARE(relay7().value("state").toString(), QStringLiteral("confirmed"));
        // A board that stops answering is lost with the reason, and back once it answers.
        board.process.write("silent\n");
        // No command is sent in this part, so it is the poll that has to find out that the board
        // no longer answers.
        QTRY_VERIFY_WITH_TIMEOUT(
            boardJson().value("reason").toString().startsWith("no answer from the board"), 10000);
        QCOMPARE(boardJson().value("link").toString(), QStringLiteral("lost"));
        // What was read no longer holds once the board cannot be asked.
        QCOMPARE(relay7().value("state").toString(), QStringLiteral("assumed"));
        board.process.write("answer\n");
        QTRY_COMPARE_WITH_TIMEOUT(boardJson().value("link").toString(), QStringLiteral("open"),
                                  20000);
        // Again without waiting: the relays must have been read anew before the link is called
        // open.
        QCOMPARE(relay7().value("state").toString(), QStringLiteral("confirmed"));
        // Two matches now, the test's own changes to relays 3 and 7. A third would mean that the
        // service had switched something, for instance relay 7 back off.
        QVERIFY2(board.Shown().filter(QRegularExpression("^(address 5: )?relay|^all")).size() == 2,
                 qPrintable(board.Shown().join('\n')));
    }

    // Only types that answer a command have a row; kmtronic can be read but does not answer its
    // commands, so a missing answer would say nothing there.
    void confirmsEachCommand_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("keys");
        QTest::newRow("numato") << "numato" << QStringList{} << QByteArray();
        QTest::newRow("modbus-rtu")
            << "modbus-rtu" << QStringList{"--address", "5"} << QByteArray("address = 5\n");
    }

    // A command the board does not confirm (asked twice) loses the link with the reason; once
    // the board answers again, the restore puts the relay where it was asked to be.
    void confirmsEachCommand()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, keys);
        BoardProcess board(QStringList{"--script", "--type", type} + arguments);
        QTRY_VERIFY(!board.PortName().isEmpty());
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // With polling off, the command below is the only thing that can notice the silence.
        file.write(
            "[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n[board.bench]\nport = "
            "/dev/" +
            board.PortName() + "\ntype = " + type.toLatin1() + "\n" + keys + "poll = off\n");
        file.close();
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        const auto boardJson = [&] {
            return QJsonDocument::fromJson(
                       send(manager, "GET", QUrl(service.url + "/api/v1/boards/bench")).body)
                .object();
        };
        // The board must be taken before it is silenced, so that the command fails to be confirmed
        // and not the connect.
        QTRY_COMPARE_WITH_TIMEOUT(boardJson().value("link").toString(), QStringLiteral("open"),
                                  10000);

        board.process.write("silent\n");
        // Without this wait the request could overtake the script command and still be answered by
        // the board.
        QTRY_VERIFY(board.Shown().contains("silent at the board"));
        // The request succeeds although the board stays silent: the service accepts the command
        // first and learns of the missing confirmation afterwards.
        QCOMPARE(send(manager, "PUT", QUrl(service.url + "/api/v1/boards/bench/relays/1"),
                      R"({"on":true})", {{"Content-Type", "application/json"}})
                     .status,
                 200);
        QTRY_VERIFY_WITH_TIMEOUT(
            boardJson().value("reason").toString().startsWith("no answer from the board"), 10000);
        QCOMPARE(boardJson().value("link").toString(), QStringLiteral("lost"));
        // The command, then once again, before the link was given up.
        QVERIFY(board.Shown().filter("bytes ignored").size() >= 2);

        board.process.write("answer\n");
        QTRY_COMPARE_WITH_TIMEOUT(boardJson().value("link").toString(), QStringLiteral("open"),
                                  20000);
        const QString on = type == u"modbus-rtu" ? QStringLiteral("address 5: relay 1 on")
                                                 : QStringLiteral("relay 1 on");
        // contains() on a list compares whole lines, so "relay 1 on at the board" would not do.
        // The board ignored the command while silent, so this line can only come from the restore
        // after the link came back.
        QTRY_VERIFY(board.Shown().contains(on));
    }
    // `atConnect` is the state expected of relays 1 and 2 once the link is open, `afterCommand`
    // that of relay 2 once it has been switched. The 24h poll keeps a later reading out of the
    // test: it would turn kmtronic's "assumed" back into "confirmed", and could hide a numato
    // command that was never confirmed.
    void saysWhetherEachStateIsConfirmed_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<QString>("atConnect");
        QTest::addColumn<QString>("afterCommand");
        const QString confirmed = QStringLiteral("confirmed");
        const QString assumed = QStringLiteral("assumed");
        // An empty type leaves out both the board's --type and the configuration's type line, so
        // both sides fall back to their default.
        QTest::newRow("today's board")
            << QString() << QStringList{} << QByteArray() << assumed << assumed;
        QTest::newRow("lcus") << "lcus" << QStringList{"--relays", "4"}
                              << QByteArray("relays = 4\n") << assumed << assumed;
        // Read at connect, but its commands are not answered: assumed until the next poll.
        QTest::newRow("kmtronic") << "kmtronic" << QStringList{} << QByteArray("poll = 24h\n")
                                  << confirmed << assumed;
        QTest::newRow("numato") << "numato" << QStringList{} << QByteArray("poll = 24h\n")
                                << confirmed << confirmed;
        QTest::newRow("modbus-rtu")
            << "modbus-rtu" << QStringList{"--address", "5"}
            << QByteArray("address = 5\npoll = 24h\n") << confirmed << confirmed;
    }

    // Each relay says whether its state was read from the board (or confirmed by its answer) or
    // is only what was sent; a relay not commanded keeps what was read.
    void saysWhetherEachStateIsConfirmed()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, keys);
        QFETCH(QString, atConnect);
        QFETCH(QString, afterCommand);
        if (!type.isEmpty())
            arguments = QStringList{"--type", type} + arguments;
        BoardProcess board(QStringList{"--script"} + arguments);
        QTRY_VERIFY(!board.PortName().isEmpty());
        QTemporaryDir dir;
        // Switching off at connect gives boards that cannot be read a state as well: what was sent
        // is then known, though only assumed.
        const QString config = writeConfig(dir, board, type, keys + "on-connect = off\n");
        QVERIFY(!config.isEmpty());
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        QTRY_COMPARE_WITH_TIMEOUT(boardOf(manager, service).value("link").toString(),
                                  QStringLiteral("open"), 10000);
        // "known" and "state" are separate: a relay on a board that is never read becomes known
        // through what was sent to it, yet stays "assumed".
        QTRY_COMPARE(relayOf(manager, service, 1).value("known").toBool(), true);
        QCOMPARE(relayOf(manager, service, 1).value("state").toString(), atConnect);
        QCOMPARE(relayOf(manager, service, 2).value("state").toString(), atConnect);

        // The events say it as the API does.
        QWebSocket events;
        // The spy is attached before the socket opens, so the first message cannot slip by.
        QSignalSpy messages(&events, &QWebSocket::textMessageReceived);
        events.open(QUrl(QString(service.url).replace("http://", "ws://") + "/api/v1/events"));
        // The first message also shows that the stream is running; a relay switched earlier might
        // have its event go out before anyone listens.
        QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 10000); // the state
        // Goes through all messages so far and keeps the last one that has relay 2 on, so an
        // "assumed" followed by a "confirmed" gives "confirmed". It returns an empty string until
        // such an event arrives, and the wait at the end tries again.
        const auto streamed = [&messages] {
            QString state;
            for (const QList<QVariant>& message : std::as_const(messages)) {
                const QJsonObject object =
                    QJsonDocument::fromJson(message.at(0).toString().toUtf8()).object();
                const QJsonObject relay = object.value("relay").toObject();
                // Events with relay 2 off, such as those of the connect's policy, are passed over.
                if (object.value("type").toString() == u"relay" &&
                    relay.value("relay").toInt() == 2 && relay.value("on").toBool())
                    state = relay.value("state").toString();
            }
            return state;
        };

        QCOMPARE(send(manager, "PUT", QUrl(service.url + "/api/v1/boards/bench/relays/2"),
                      R"({"on":true})", {{"Content-Type", "application/json"}})
                     .status,
                 200);
        const QString sent =
            type == u"modbus-rtu" ? QStringLiteral("address 5: relay 2 on") : "relay 2 on";
        QTRY_VERIFY(board.Shown().contains(sent));
        // Awaited, because the state may change only after the board's answer, which comes later
        // than the line showing that the command arrived.
        QTRY_COMPARE(relayOf(manager, service, 2).value("state").toString(), afterCommand);
        QCOMPARE(relayOf(manager, service, 2).value("on").toBool(), true);
        // Relay 1 was not part of the command; its state must not be lowered or raised along with
        // relay 2's.
        QCOMPARE(relayOf(manager, service, 1).value("state").toString(), atConnect);
        QTRY_COMPARE(streamed(), afterCommand);
    }

    // `reported` is the id the board gives, `configured` the one in its section, and `taken` says
    // whether the service may use the board.
    void refusesABoardWithAnotherId_data()
    {
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QString>("configured");
        QTest::addColumn<bool>("taken");
        QTest::newRow("another id") << "0000ABCD"
                                    << "00001234" << false;
        QTest::newRow("its own id") << "0000ABCD"
                                    << "0000ABCD" << true;
        // An id counts letter for letter.
        QTest::newRow("another case") << "0000abcd"
                                      << "0000ABCD" << false;
    }

    // A board that says another id than its section's gets nothing sent to it, and says why.
    void refusesABoardWithAnotherId()
    {
        QFETCH(QString, reported);
        QFETCH(QString, configured);
        QFETCH(bool, taken);
        BoardProcess board({"--script", "--type", "numato", "--id", reported});
        QTRY_VERIFY(!board.PortName().isEmpty());
        QTemporaryDir dir;
        // The policy for relay 1 is the probe: it is sent as soon as a board is accepted, so its
        // presence or absence at the board tells the two outcomes apart.
        const QString config =
            writeConfig(dir, board, QStringLiteral("numato"),
                        "id = " + configured.toLatin1() + "\non-connect.1 = on\n");
        QVERIFY(!config.isEmpty());
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        // This half shows that the probe does arrive at an accepted board, without which its
        // absence below would prove nothing.
        if (taken) {
            QTRY_COMPARE_WITH_TIMEOUT(boardOf(manager, service).value("link").toString(),
                                      QStringLiteral("open"), 10000);
            QTRY_VERIFY(board.Shown().contains("relay 1 on"));
            return;
        }
        // The whole text is compared, for example "says id 0000ABCD, not 00001234": the board's
        // own id first, then the configured one.
        const QString reason =
            QStringLiteral("the board on /dev/%1 says id %2, not %3")
                .arg(QString::fromLatin1(board.PortName()), reported, configured);
        QTRY_COMPARE_WITH_TIMEOUT(boardOf(manager, service).value("reason").toString(), reason,
                                  10000);
        // Only "open" is ruled out; which other word the link shows is left free.
        QVERIFY(boardOf(manager, service).value("link").toString() != u"open");
        const Exchange refused =
            send(manager, "PUT", QUrl(service.url + "/api/v1/boards/bench/relays/2"),
                 R"({"on":true})", {{"Content-Type", "application/json"}});
        // A command for a board that is not open is turned down, not kept for later.
        QCOMPARE(refused.status, 503);
        // Nothing but the question reached it.
        QVERIFY2(board.Shown().filter(QRegularExpression("^relay|^all")).isEmpty(),
                 qPrintable(board.Shown().join('\n')));
    }

    // An interlocked "on" held for its gap is not read as switched off at the board by a poll
    // within the gap: it reaches the board, and stays the request's.
    void pollsNotInsideAnInterlocksGap()
    {
        BoardProcess board({"--script", "--type", "numato"});
        QTRY_VERIFY(!board.PortName().isEmpty());
        QTemporaryDir dir;
        // Relays 1 and 2 exclude each other, with 1s between one going off and the other going on.
        // At a poll every 100ms, about ten polls would fall into that gap, when relay 2 is asked
        // to be on but still off at the board.
        const QString config = writeConfig(dir, board, QStringLiteral("numato"),
                                           "on-connect = off\npoll = 100ms\ninterlock.blind = 1,2\n"
                                           "interlock-gap.blind = 1s\n");
        QVERIFY(!config.isEmpty());
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        QTRY_COMPARE_WITH_TIMEOUT(boardOf(manager, service).value("link").toString(),
                                  QStringLiteral("open"), 10000);
        const auto put = [&](int relay) {
            return send(manager, "PUT",
                        QUrl(service.url +
                             QStringLiteral("/api/v1/boards/bench/relays/%1").arg(relay)),
                        R"({"on":true})", {{"Content-Type", "application/json"}})
                .status;
        };
        QCOMPARE(put(1), 200);
        QTRY_VERIFY(board.Shown().contains("relay 1 on"));
        // Accepted at once although the relay has to wait for its gap, so the board's line is
        // awaited separately, with far more time than the 1s it needs.
        QCOMPARE(put(2), 200);
        QTRY_VERIFY_WITH_TIMEOUT(board.Shown().contains("relay 2 on"), 10000);
        QTRY_COMPARE(relayOf(manager, service, 2).value("state").toString(),
                     QStringLiteral("confirmed"));
        QCOMPARE(relayOf(manager, service, 2).value("on").toBool(), true);
        // A poll that took the waiting relay for one switched off at the board would have made the
        // board its source.
        QCOMPARE(relayOf(manager, service, 2).value("source").toString(), QStringLiteral("http"));
        // The interlock has switched relay 1 off to make room for relay 2.
        QCOMPARE(relayOf(manager, service, 1).value("on").toBool(), false);
        QVERIFY2(!service.log.contains("at the board"), service.log.constData());
    }

    // `ending` picks the branch of the test: "max-on" starts from a change at the board, "pulse"
    // and "lease" start from a request.
    void endsFailsafesOverChangesAtTheBoard_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<QString>("ending");
        QTest::newRow("numato, max-on") << "numato" << QStringList{} << QByteArray() << "max-on";
        QTest::newRow("kmtronic, max-on")
            << "kmtronic" << QStringList{} << QByteArray() << "max-on";
        QTest::newRow("modbus-rtu, max-on") << "modbus-rtu" << QStringList{"--address", "5"}
                                            << QByteArray("address = 5\n") << "max-on";
        QTest::newRow("numato, pulse") << "numato" << QStringList{} << QByteArray() << "pulse";
        QTest::newRow("kmtronic, pulse") << "kmtronic" << QStringList{} << QByteArray() << "pulse";
        QTest::newRow("numato, lease") << "numato" << QStringList{} << QByteArray() << "lease";
    }

    // A fail-safe belongs to the relay, whoever switched it on: a relay switched on at the board
    // still ends at its max-on, and a pulse or a lease ends when the board changes beside it.
    void endsFailsafesOverChangesAtTheBoard()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, keys);
        QFETCH(QString, ending);
        BoardProcess board(QStringList{"--script", "--type", type} + arguments);
        QTRY_VERIFY(!board.PortName().isEmpty());
        QTemporaryDir dir;
        // Only relay 2 has a max-on, so relays 4 and 6, used for pulses and leases, can be ended
        // by nothing but the pulse or lease itself.
        const QString config =
            writeConfig(dir, board, type, keys + "on-connect = off\npoll = 200ms\nmax-on.2 = 2s\n");
        QVERIFY(!config.isEmpty());
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        QTRY_COMPARE_WITH_TIMEOUT(boardOf(manager, service).value("link").toString(),
                                  QStringLiteral("open"), 10000);
        // Only the Modbus board puts its address in front of the lines for what it was told.
        const QString prefix = type == u"modbus-rtu" ? QStringLiteral("address 5: ") : QString();

        if (ending != u"max-on") {
            const bool pulse = ending == u"pulse";
            const QString until =
                pulse ? QStringLiteral("pulseUntil") : QStringLiteral("leaseUntil");
            // 3000 ms is about 15 polls of 200ms, which leaves time for the change to relay 6 to
            // be seen while the pulse or lease still runs.
            const Exchange started =
                pulse ? send(manager, "POST",
                             QUrl(service.url + "/api/v1/boards/bench/relays/4/pulse"),
                             R"({"ms":3000})", {{"Content-Type", "application/json"}})
                      : send(manager, "PUT", QUrl(service.url + "/api/v1/boards/bench/relays/4"),
                             R"({"on":true,"lease_ms":3000})",
                             {{"Content-Type", "application/json"}});
            QVERIFY2(started.status == 200, started.body.constData());
            QTRY_VERIFY(board.Shown().contains(prefix + "relay 4 on"));
            // Another relay switched at the board while it runs is taken, and it still ends,
            // once, with its relay off; the board's relay is left on.
            board.process.write("on 6\n");
            QTRY_VERIFY_WITH_TIMEOUT(relayOf(manager, service, 6).value("on").toBool(), 5000);
            // Taking over the change to relay 6 must not have cleared the end time of relay 4.
            QVERIFY(!relayOf(manager, service, 4).value(until).isNull());
            QTRY_VERIFY_WITH_TIMEOUT(board.Shown().contains(prefix + "relay 4 off"), 10000);
            QTRY_COMPARE(relayOf(manager, service, 4).value("on").toBool(), false);
            // The source tells who switched the relay off: a pulse ends as "timer", a lease as
            // "lease".
            QCOMPARE(relayOf(manager, service, 4).value("source").toString(),
                     pulse ? QStringLiteral("timer") : QStringLiteral("lease"));
            // The field must be present and null; a missing one would be undefined, which isNull()
            // does not accept.
            QVERIFY(relayOf(manager, service, 4).value(until).isNull());
            QCOMPARE(relayOf(manager, service, 6).value("on").toBool(), true);
            // No line may switch relay 6 off, and no pattern may be sent, since a pattern sets
            // every relay and could undo the change at the board. The first part is not anchored,
            // so it also finds lines with an address in front.
            QVERIFY2(board.Shown().filter(QRegularExpression("relay 6 off|^all")).isEmpty(),
                     qPrintable(board.Shown().join('\n')));
            return;
        }
        board.process.write("on 2\n");
        // Nothing was requested for relay 2; the service learns of it from a poll, and its 2s
        // limit has to start from there.
        QTRY_VERIFY_WITH_TIMEOUT(relayOf(manager, service, 2).value("on").toBool(), 5000);
        QCOMPARE(relayOf(manager, service, 2).value("source").toString(), QStringLiteral("board"));
        QVERIFY(!relayOf(manager, service, 2).value("failsafeAt").isNull());
        QTRY_VERIFY_WITH_TIMEOUT(board.Shown().contains(prefix + "relay 2 off"), 10000);
        QTRY_COMPARE(relayOf(manager, service, 2).value("on").toBool(), false);
        QCOMPARE(relayOf(manager, service, 2).value("source").toString(), QStringLiteral("timer"));
        // A pulse also ends with the source "timer", so it is this field that shows the max-on was
        // the cause.
        QCOMPARE(relayOf(manager, service, 2).value("change").toObject().value("who").toString(),
                 QStringLiteral("max-on"));
    }

    // Two Modbus boards on one line: commands to both, interleaved, reach each in order and
    // whole (the board checks every frame's CRC, whatever its address); one that stops
    // answering is lost alone, and the other is still driven meanwhile.
    void twoModbusBoardsShareALine()
    {
        // One process plays both boards on one pty, telling them apart by address.
        BoardProcess board(
            {"--script", "--type", "modbus-rtu", "--address", "1", "--address", "2"});
        QTRY_VERIFY(!board.PortName().isEmpty());
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("quenvord.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray port = "/dev/" + board.PortName();
        // Both sections name the same port and differ in name and address. Both are polled every
        // 200ms, so questions to the two boards mix with the commands below.
        file.write("[http]\nlisten = 127.0.0.1:0\n[state]\nfile = state.json\n"
                   "[board.one]\nport = " +
                   port +
                   "\ntype = modbus-rtu\naddress = 1\non-connect = leave\npoll = 200ms\n"
                   "[board.two]\nport = " +
                   port + "\ntype = modbus-rtu\naddress = 2\non-connect = leave\npoll = 200ms\n");
        file.close();
        ServiceProcess service(config);
        QVERIFY2(!service.waitForUrl().isEmpty(), service.log.constData());
        QNetworkAccessManager manager;
        const auto boardJson = [&](const QString& name) {
            return QJsonDocument::fromJson(
                       send(manager, "GET", QUrl(service.url + "/api/v1/boards/" + name)).body)
                .object();
        };
        const auto put = [&](const QString& name, const QString& path, const QByteArray& body) {
            return send(manager, "PUT", QUrl(service.url + "/api/v1/boards/" + name + path), body,
                        {{"Content-Type", "application/json"}})
                .status;
        };
        // Both links must be open before the first command. The reason and the service's log are
        // printed if one does not open.
        for (const QString name : {"one", "two"})
            QTRY_VERIFY2_WITH_TIMEOUT(boardJson(name).value("link").toString() == u"open",
                                      qPrintable(boardJson(name).value("reason").toString() +
                                                 QString::fromLocal8Bit(service.log)),
                                      10000);

        // What each board should be told, extended in the order of the requests; the lists are
        // compared whole, so a lost, doubled or swapped command shows up.
        QStringList toOne, toTwo;
        for (int relay = 1; relay <= 4; ++relay) {
            QCOMPARE(put("one", QStringLiteral("/relays/%1").arg(relay), R"({"on":true})"), 200);
            toOne << QStringLiteral("relay %1 on").arg(relay);
            // The second board is switched in the opposite order, 4, 3, 2, 1, so a command that
            // reached the wrong address would break both lists.
            QCOMPARE(put("two", QStringLiteral("/relays/%1").arg(5 - relay), R"({"on":true})"),
                     200);
            toTwo << QStringLiteral("relay %1 on").arg(5 - relay);
        }
        // A pattern replaces what still waits for its board: it goes once the "on"s are there.
        QTRY_COMPARE_WITH_TIMEOUT(shownAt(board.Shown(), 2), toTwo, 10000);
        QCOMPARE(put("two", "/relays", R"({"on":[6],"off":[1,2,3,4]})"), 200);
        // The pattern arrives as single commands in rising order of relay number, whichever list a
        // relay was in. Relays 5, 7 and 8 are not named in it and get no line.
        toTwo << "relay 1 off"
              << "relay 2 off"
              << "relay 3 off"
              << "relay 4 off"
              << "relay 6 on";
        // Sent without waiting for the other board's pattern, so both boards have work on the line
        // at once.
        QCOMPARE(put("one", "/relays/2", R"({"on":false})"), 200);
        toOne << "relay 2 off";
        QTRY_COMPARE_WITH_TIMEOUT(shownAt(board.Shown(), 1), toOne, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(shownAt(board.Shown(), 2), toTwo, 10000);
        QVERIFY2(board.Shown().filter("warning").isEmpty(), qPrintable(board.Shown().join('\n')));

        // The board at address 2 stops answering: it alone is lost, the other still works.
        board.process.write("silent 2\n");
        QTRY_VERIFY(board.Shown().contains("address 2 silent at the board"));
        QTRY_COMPARE_WITH_TIMEOUT(boardJson("two").value("reason").toString(),
                                  "no answer from the board at address 2", 10000);
        QCOMPARE(boardJson("two").value("link").toString(), QStringLiteral("lost"));
        QCOMPARE(boardJson("one").value("link").toString(), QStringLiteral("open"));
        // Switched while the other address is silent: waiting for its answers must not keep these
        // commands from the first board.
        for (int relay = 5; relay <= 8; ++relay) {
            QCOMPARE(put("one", QStringLiteral("/relays/%1").arg(relay), R"({"on":true})"), 200);
            toOne << QStringLiteral("relay %1 on").arg(relay);
        }
        // The list now has nine entries: four relays on, relay 2 off, and four more on.
        QTRY_COMPARE_WITH_TIMEOUT(shownAt(board.Shown(), 1), toOne, 10000);
        QCOMPARE(boardJson("one").value("link").toString(), QStringLiteral("open"));
        QCOMPARE(boardJson("one").value("reason").toString(), QString());
        // Back when it answers, read as it was left ("leave"): nothing sent to it meanwhile.
        board.process.write("answer 2\n");
        QTRY_COMPARE_WITH_TIMEOUT(boardJson("two").value("link").toString(), "open", 20000);
        // Still the nine commands from before the silence, so neither the loss nor the return made
        // the service send anything to this board.
        QCOMPARE(shownAt(board.Shown(), 2).filter(QRegularExpression("^relay")), toTwo);
        QCOMPARE(boardJson("one").value("link").toString(), QStringLiteral("open"));
        QVERIFY2(board.Shown().filter("warning").isEmpty(), qPrintable(board.Shown().join('\n')));
    }
};

// Supplies main() with the application object that the processes, HTTP requests and web socket
// need for their events. The include after it brings in the generated meta-object code, needed
// because the class is declared in a source file and not in a header.
QTEST_MAIN(QuenvordTypesTest)
#include "tst_quenvordtypes.moc"
