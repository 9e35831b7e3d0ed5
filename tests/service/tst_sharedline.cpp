#include "BoardType.h"
#include "EngineFixture.h"

#include <QTemporaryDir>
#include <QTest>

using namespace quenvor;
using namespace quenvor::service;
using namespace quenvor::testing;
using namespace std::chrono_literals;

namespace {

// A Modbus RTU frame with its CRC, low byte first.
QByteArray withCrc(QByteArray frame)
{
    quint16 crc = 0xFFFF;
    for (const char byte : std::as_const(frame)) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

} // namespace

class SharedLineTest : public QObject {
    Q_OBJECT
private slots:
    // Two Modbus boards on one port: one open line, one request on it at a time with a frame's
    // silence between, each answer to the board that asked, a late one to nobody; the silent
    // board is lost alone, and its wait never counts against the other; the device lost or
    // back is so for both.
    void boardsOnOneBusTakeTurns()
    {
        QTemporaryDir dir;
        EngineFixture f(dir.filePath(QStringLiteral("state.json")));
        f.config.boards.clear();
        for (const int address : {1, 2}) {
            BoardSettings board;
            board.name = QStringLiteral("b%1").arg(address);
            board.port = QStringLiteral("/dev/null-bus");
            board.type = QStringLiteral("modbus-rtu");
            board.address = address;
            board.onConnect = OnConnect::Leave;
            board.poll.reset();
            f.config.boards << board;
        }
        const BoardType& type = *findBoardType(u"modbus-rtu");
        const auto one = makeBoardFrames(type, 8, 1);
        const auto two = makeBoardFrames(type, 8, 2);
        const QByteArray readOne = one->readRequests().constFirst();
        const QByteArray readTwo = two->readRequests().constFirst();
        const auto link = [&f](const QString& name) { return f.engine.board(name)->link; };
        const auto reason = [&f](const QString& name) { return f.engine.board(name)->reason; };

        f.engine.start(f.config);
        QCOMPARE(f.line.opens, 1);
        // The second board's read waits until the first has its answer, however long.
        QCOMPARE(f.line.bytes, readOne);
        f.clock.advance(400ms);
        QCOMPARE(f.line.bytes, readOne);
        emit f.line.current->received(withCrc(QByteArray::fromHex("01010105")));
        QCOMPARE(link("b1"), LinkState::Open);
        QCOMPARE(f.engine.board("b1")->relays[2].on, true);
        // Then 3.5 characters of silence (11 bits each at 9600 baud: 4.01 ms) end the frame.
        f.clock.advance(4ms);
        QCOMPARE(f.line.bytes, readOne);
        f.clock.advance(1ms);
        QCOMPARE(f.line.bytes, readOne + readTwo);

        // The first board's command waits while the second, silent, is asked twice.
        QVERIFY(f.engine.setRelay(QStringLiteral("b1"), 2, true, Source::Http).ok());
        QCOMPARE(f.line.bytes, readOne + readTwo);
        f.clock.advance(700ms);
        QCOMPARE(f.line.bytes, readOne + readTwo + readTwo);
        QCOMPARE(link("b1"), LinkState::Open);
        for (int ms = 0; ms < 700 && reason("b2").isEmpty(); ++ms)
            f.clock.advance(1ms);
        QCOMPARE(link("b2"), LinkState::Lost);
        QCOMPARE(reason("b2"), QStringLiteral("no answer from the board at address 2"));
        QCOMPARE(f.line.bytes, readOne + readTwo + readTwo);
        // Its answer comes late, after it gave up: dropped, and the silence starts again after
        // it, so the first board's command is neither cut into it nor answered by it.
        f.clock.advance(2ms);
        emit f.line.current->received(withCrc(QByteArray::fromHex("02010100")));
        f.clock.advance(3ms);
        QCOMPARE(f.line.bytes, readOne + readTwo + readTwo);
        QCOMPARE(link("b1"), LinkState::Open);
        f.clock.advance(2ms);
        // Then the first board's command leaves, and its answer is its own.
        const QByteArray command = one->relay(2, true);
        QCOMPARE(f.line.bytes, readOne + readTwo + readTwo + command);
        emit f.line.current->received(command);
        f.clock.advance(2s);
        QCOMPARE(link("b1"), LinkState::Open);
        QCOMPARE(reason("b1"), QString());

        // The device is lost for both, and opened once when it is back.
        f.line.current->unplug();
        QCOMPARE(link("b1"), LinkState::Lost);
        QCOMPARE(reason("b1"), QStringLiteral("device disconnected"));
        QCOMPARE(link("b2"), LinkState::Lost);
        f.line.bytes.clear();
        f.line.current->plugBack();
        QCOMPARE(f.line.opens, 2);
        QCOMPARE(f.line.bytes, readOne);
        emit f.line.current->received(withCrc(QByteArray::fromHex("01010107")));
        f.clock.advance(5ms);
        QCOMPARE(f.line.bytes, readOne + readTwo);
        emit f.line.current->received(withCrc(QByteArray::fromHex("02010100")));
        QCOMPARE(link("b1"), LinkState::Open);
        QCOMPARE(link("b2"), LinkState::Open);
    }
};

QTEST_GUILESS_MAIN(SharedLineTest)
#include "tst_sharedline.moc"
