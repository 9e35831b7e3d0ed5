/*
 * Checks that a stream of relay commands is turned back into frames and described, however the
 * bytes are cut into reads. One test feeds the decoder what the encoder makes and compares whole
 * frames; the other is a table, and QTest runs stream() once for each row of stream_data(). A
 * row's chunks go through one decoder in order, because unfinished bytes carry over from one
 * Feed() to the next, and what is still pending is compared last.
 */
#include "FrameDecoder.h"

#include <QTest>

using namespace quenvor;

namespace {

QStringList Described(const std::vector<DecodedFrame>& frames)
{
    QStringList lines;
    for (const DecodedFrame& frame : frames)
        lines << DescribeFrame(frame);
    return lines;
}

// Gives one chunk for each byte, so "12-//off//" becomes ten reads and no Feed() sees more than a
// single byte of a frame.
QList<QByteArray> OneByOne(const QByteArray& bytes)
{
    QList<QByteArray> chunks;
    for (const char c : bytes)
        chunks << QByteArray(1, c);
    return chunks;
}

} // namespace

class FrameDecoderTest : public QObject {
    Q_OBJECT
private slots:
    void everyCommandTheEncoderMakes()
    {
        // One decoder takes the commands of all relays in turn, so a byte left over from one would
        // spoil the result of the next.
        FrameDecoder decoder;
        for (RelayNumber n = FirstRelay; n <= LastRelay; ++n) {
            for (const bool on : {true, false}) {
                const std::vector<DecodedFrame> frames = decoder.Feed(RelayCommand(n, on));
                QCOMPARE(frames.size(), 1u);
                QCOMPARE(frames[0], (DecodedFrame{on ? FrameKind::RelayOn : FrameKind::RelayOff, n,
                                                  RelayCommand(n, on)}));
            }
        }
        QCOMPARE(Described(decoder.Feed(AllCommand(true) + AllCommand(false))),
                 (QStringList{"all on", "all off"}));
        QCOMPARE(decoder.Pending(), QByteArray());
    }

    void stream_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<QByteArray>("pending");

        QTest::newRow("good frames back to back")
            << QList<QByteArray>{"09+//10-//on//off//16+//"}
            << QStringList{"relay 9 on", "relay 10 off", "all on", "all off", "relay 16 on"}
            << QByteArray();
        QTest::newRow("split inside and between frames")
            << QList<QByteArray>{"0", "5+", "//o", "n/", "/of", "f/", "/"}
            << QStringList{"relay 5 on", "all on", "all off"} << QByteArray();
        QTest::newRow("one byte a read")
            << OneByOne("12-//off//") << QStringList{"relay 12 off", "all off"} << QByteArray();
        QTest::newRow("half a frame waits")
            << QList<QByteArray>{"01+//03+/"} << QStringList{"relay 1 on"} << QByteArray("03+/");
        QTest::newRow("unknown relay numbers")
            << QList<QByteArray>{"00+//17-//99+//04+//"}
            << QStringList{"unknown relay 0 in \"00+//\"", "unknown relay 17 in \"17-//\"",
                           "unknown relay 99 in \"99+//\"", "relay 4 on"}
            << QByteArray();
        QTest::newRow("stray bytes before a frame")
            << QList<QByteArray>{"xy05+//"}
            << QStringList{"stray bytes \"xy\" (78 79)", "relay 5 on"} << QByteArray();
        QTest::newRow("line end between frames")
            << QList<QByteArray>{"01+//\r\n02-//"}
            << QStringList{"relay 1 on", "stray bytes \"..\" (0d 0a)", "relay 2 off"}
            << QByteArray();
        // The 0 of "06" stands where the second slash belongs. It ends the broken run but is not
        // part of it: the next frame starts there.
        QTest::newRow("broken frame, then a good one")
            << QList<QByteArray>{"05+/06+//"}
            << QStringList{"stray bytes \"05+/\" (30 35 2b 2f)", "relay 6 on"} << QByteArray();
        QTest::newRow("sign missing")
            << QList<QByteArray>{"05//on//"}
            << QStringList{"stray bytes \"05//\" (30 35 2f 2f)", "all on"} << QByteArray();
        QTest::newRow("one slash too many")
            << QList<QByteArray>{"01+///02-//"}
            << QStringList{"relay 1 on", "stray bytes \"/\" (2f)", "relay 2 off"} << QByteArray();
        QTest::newRow("all-command without its end")
            << QList<QByteArray>{"on05+//"}
            << QStringList{"stray bytes \"on\" (6f 6e)", "relay 5 on"} << QByteArray();
        QTest::newRow("upper case is not a command")
            << QList<QByteArray>{"OFF//off//"}
            << QStringList{"stray bytes \"OFF//\" (4f 46 46 2f 2f)", "all off"} << QByteArray();
        // From the 1 no frame fits, as the 3 stands where the sign belongs. Only that byte is
        // stray, and reading starts again at the 2.
        QTest::newRow("a digit too many")
            << QList<QByteArray>{"123+//"}
            << QStringList{"stray bytes \"1\" (31)", "unknown relay 23 in \"23+//\""}
            << QByteArray();
        // Stray bytes are reported with the read that brought them, so x and y make two lines,
        // while the 0 may open a frame and is held back.
        QTest::newRow("stray run split over reads")
            << QList<QByteArray>{"x", "y0", "5+//"}
            << QStringList{"stray bytes \"x\" (78)", "stray bytes \"y\" (79)", "relay 5 on"}
            << QByteArray();
        // The length 3 keeps the zero byte, at which a plain C string would end. The o stays
        // pending because "on//" or "off//" may still follow.
        QTest::newRow("noise that could still start a frame")
            << QList<QByteArray>{QByteArray("\xff\x00o", 3)}
            << QStringList{"stray bytes \"..\" (ff 00)"} << QByteArray("o");
    }

    void stream()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, frames);
        QFETCH(QByteArray, pending);
        FrameDecoder decoder;
        QStringList got;
        // The results of all reads are joined, so a row does not tell which read completed a
        // frame.
        for (const QByteArray& chunk : chunks)
            got << Described(decoder.Feed(chunk));
        QCOMPARE(got, frames);
        QCOMPARE(decoder.Pending(), pending);
    }
};

QTEST_APPLESS_MAIN(FrameDecoderTest)
#include "tst_framedecoder.moc"
