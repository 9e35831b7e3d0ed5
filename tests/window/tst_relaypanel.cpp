#include "Colours.h"
#include "FormHarness.h"
#include "PortComboBox.h"
#include "RelayTable.h"

#include <QRandomGenerator>

using namespace quenvor;
using namespace quenvor::testing;

namespace {

QString Name(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// What the panel shows for one relay.
struct Shown {
    QString caption;
    QColor colour;
    QString description;
};

Shown ShownFor(const FormHarness& harness, const RelayRow& row)
{
    const TPanel* indicator = harness.Panel(row.indicator);
    return {harness.Button(row.button)->text(), indicator->Colour(),
            indicator->accessibleDescription()};
}

void VerifyAll(const FormHarness& harness, bool on)
{
    for (const RelayRow& row : RelayTable) {
        const Shown shown = ShownFor(harness, row);
        QCOMPARE(shown.caption, Name(on ? row.onCaption : row.offCaption));
        QCOMPARE(shown.colour, on ? clLime : clBtnFace());
        QCOMPARE(shown.description, on ? QStringLiteral("on") : QStringLiteral("off"));
    }
}

} // namespace

class RelayPanelTest : public QObject {
    Q_OBJECT
private slots:
    void eachRelayTogglesOnTheWire_data()
    {
        QTest::addColumn<int>("relay");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("indicator");
        QTest::addColumn<QByteArray>("onBytes");
        QTest::addColumn<QByteArray>("offBytes");
        const struct {
            int relay;
            const char* button;
            const char* indicator;
        } rows[] = {{1, "Button23", "Panel1"},   {2, "Button24", "Panel4"},
                    {3, "Button25", "Panel5"},   {4, "Button26", "Panel6"},
                    {5, "Button30", "Panel7"},   {6, "Button29", "Panel8"},
                    {7, "Button28", "Panel9"},   {8, "Button27", "Panel10"},
                    {9, "Button34", "Panel11"},  {10, "Button33", "Panel12"},
                    {11, "Button32", "Panel13"}, {12, "Button31", "Panel14"},
                    {13, "Button38", "Panel15"}, {14, "Button37", "Panel16"},
                    {15, "Button36", "Panel17"}, {16, "Button35", "Panel18"}};
        for (const auto& row : rows) {
            const QByteArray digits = QByteArray::number(row.relay).rightJustified(2, '0');
            QTest::addRow("relay %d", row.relay)
                << row.relay << row.button << row.indicator << digits + "+//" << digits + "-//";
        }
    }

    void eachRelayTogglesOnTheWire()
    {
        QFETCH(int, relay);
        QFETCH(QString, button);
        QFETCH(QString, indicator);
        QFETCH(QByteArray, onBytes);
        QFETCH(QByteArray, offBytes);
        FormHarness harness;
        auto* pushButton = harness.Find<QPushButton>(button);
        auto* panel = harness.Find<TPanel>(indicator);
        const QString number = QString::number(relay);

        QTest::mouseClick(pushButton, Qt::LeftButton);
        QCOMPARE(harness.pty->Read(5), onBytes);
        QCOMPARE(pushButton->text(), "Relay " + number + " OFF");
        QCOMPARE(panel->Colour(), clLime);
        QCOMPARE(panel->accessibleName(), "Relay " + number + " indicator");
        QCOMPARE(panel->accessibleDescription(), QStringLiteral("on"));
        QCOMPARE(pushButton->accessibleName(), QString());  // Qt reads the caption itself
        // No other indicator moved.
        for (const RelayRow& row : RelayTable)
            if (row.relay != relay)
                QCOMPARE(harness.Panel(row.indicator)->Colour(), clBtnFace());

        QTest::mouseClick(pushButton, Qt::LeftButton);
        QCOMPARE(harness.pty->Read(5), offBytes);
        QCOMPARE(pushButton->text(), "Relay " + number + " ON");
        QCOMPARE(panel->Colour(), clBtnFace());
        QCOMPARE(panel->accessibleDescription(), QStringLiteral("off"));
        QCOMPARE(harness.pty->ReadAvailable(), QByteArray());
    }

    void allOnFromAMixSendsOnlyOneCommand()
    {
        FormHarness harness;
        harness.Click("Button25");
        harness.Click("Button28");
        QCOMPARE(harness.pty->Read(10), QByteArray("03+//07+//"));
        harness.Click("Button39");
        QCOMPARE(harness.pty->Read(4), QByteArray("on//"));
        VerifyAll(harness, true);
        harness.Click("Button39");
        QCOMPARE(harness.pty->Read(4), QByteArray("on//"));
        QCOMPARE(harness.pty->ReadAvailable(), QByteArray());
    }

    void allOffRightAfterStart()
    {
        FormHarness harness;
        harness.Click("Button40");
        QCOMPARE(harness.pty->Read(5), QByteArray("off//"));
        QCOMPARE(harness.pty->ReadAvailable(), QByteArray());
        VerifyAll(harness, false);
    }

    void withoutAPortThePanelStillToggles()
    {
        FormHarness harness(false);
        harness.Click("Button23");
        QCOMPARE(harness.Button("Button23")->text(), QStringLiteral("Relay 1 OFF"));
        QCOMPARE(harness.Panel("Panel1")->Colour(), clLime);
        harness.Click("Button39");
        VerifyAll(harness, true);
        QCOMPARE(harness.pty->Read(1, 100), QByteArray());
    }

    void aStrangeCaptionChangesNothing()
    {
        FormHarness harness;
        QPushButton* button = harness.Button("Button31");
        button->setText(QStringLiteral("Relay 12 on"));
        harness.Click("Button31");
        QCOMPARE(button->text(), QStringLiteral("Relay 12 on"));
        QCOMPARE(harness.Panel("Panel14")->Colour(), clBtnFace());
        QCOMPARE(harness.pty->Read(1, 100), QByteArray());
    }

    void clickThenSwitchDeliversTheWholeCommand()
    {
        FormHarness harness;
        PtyPair other;
        harness.Click("Button30");
        harness.Find<PortComboBox>("ComboBox2")->setEditText(QString::fromLatin1(other.SlaveName()));
        harness.form->SwitchPort();
        QCOMPARE(harness.pty->ReadAvailable(), QByteArray("05+//"));
        // The panel is not the port's business.
        QCOMPARE(harness.Button("Button30")->text(), QStringLiteral("Relay 5 OFF"));
        QCOMPARE(harness.Panel("Panel7")->Colour(), clLime);
        harness.Click("Button30");
        QCOMPARE(other.Read(5), QByteArray("05-//"));
    }

    void clickThenCloseDeliversTheWholeCommand()
    {
        FormHarness harness;
        harness.Click("Button35");
        harness.Click("Button40");
        harness.form->close();
        QCOMPARE(harness.pty->ReadAvailable(), QByteArray("16+//off//"));
    }

    void randomClicksGiveExactlyThePredictedStream()
    {
        FormHarness harness;
        QRandomGenerator random(20261215);
        std::array<bool, 17> on{};
        QByteArray expected;
        QByteArray received;
        for (int click = 0; click < 2000; ++click) {
            const int pick = int(random.bounded(18)); // 0..15 relays, 16 all on, 17 all off
            if (pick < 16) {
                const RelayRow& row = RelayTable[std::size_t(pick)];
                expected += RelayCommand(row.relay, !on[std::size_t(row.relay)]);
                on[std::size_t(row.relay)] = !on[std::size_t(row.relay)];
                harness.Click(row.button);
            } else {
                const bool allOn = pick == 16;
                expected += AllCommand(allOn);
                on.fill(allOn);
                harness.Click(allOn ? "Button39" : "Button40");
            }
            received += harness.pty->ReadAvailable();
        }
        received += harness.pty->Read(expected.size() - received.size());
        QCOMPARE(received.size(), expected.size());
        QCOMPARE(received, expected);
        for (const RelayRow& row : RelayTable)
            QCOMPARE(ShownFor(harness, row).caption,
                     Name(on[std::size_t(row.relay)] ? row.onCaption : row.offCaption));
    }
};

QTEST_MAIN(RelayPanelTest)
#include "tst_relaypanel.moc"
