// A long run of random clicks on the relay panel: the board must receive exactly the stream a
// model of the panel predicts, byte for byte, with nothing lost, doubled or reordered.
#include "PtyPair.h"
#include "RelayTable.h"
#include "MainWindow.h"

#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

// Written out here rather than taken from the encoder under test.
QByteArray Expected(RelayNumber relay, bool on)
{
    return QByteArray::number(relay).rightJustified(2, '0') + (on ? "+//" : "-//");
}

} // namespace

class ClickSoakTest : public QObject {
    Q_OBJECT
private slots:
    void tenThousandRandomClicks()
    {
        constexpr int Clicks = 10'000;
        PtyPair board;
        PortEnvironment environment;
        environment.listPorts = board.AsCom1();
        MainWindow form(environment);
        form.show();
        std::array<QPushButton*, 18> buttons{};
        for (const RelayRow& row : RelayTable)
            buttons[std::size_t(row.relay - 1)] =
                form.findChild<QPushButton*>(QString::fromLatin1(row.button.data()));
        buttons[16] = form.findChild<QPushButton*>(QStringLiteral("Button39"));
        buttons[17] = form.findChild<QPushButton*>(QStringLiteral("Button40"));

        QRandomGenerator random(52026);
        std::array<bool, 16> on{};
        QByteArray expected;
        QByteArray received;
        for (int click = 0; click < Clicks; ++click) {
            const auto pick = std::size_t(random.bounded(18));
            if (pick < 16) {
                on[pick] = !on[pick];
                expected += Expected(RelayNumber(pick + 1), on[pick]);
            } else {
                on.fill(pick == 16);
                expected += pick == 16 ? "on//" : "off//";
            }
            QTest::mouseClick(buttons[pick], Qt::LeftButton);
            // Read as it comes, so that the pty's small buffer never fills.
            received += board.ReadAvailable();
        }
        received += board.Read(expected.size() - received.size(), 10'000);
        received += board.ReadAvailable();

        qInfo("%d clicks, %lld bytes expected, %lld received", Clicks,
              static_cast<long long>(expected.size()), static_cast<long long>(received.size()));
        QCOMPARE(received.size(), expected.size());
        QCOMPARE(received, expected);
        for (const RelayRow& row : RelayTable) {
            const bool relayOn = on[std::size_t(row.relay - 1)];
            QCOMPARE(buttons[std::size_t(row.relay - 1)]->text(),
                     QString::fromLatin1(relayOn ? row.onCaption.data() : row.offCaption.data()));
        }
    }
};

QTEST_MAIN(ClickSoakTest)
#include "tst_clicksoak.moc"
