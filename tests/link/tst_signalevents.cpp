// The one signal path of every program: signals become calls from the event loop, in order,
// from whichever thread they hit, and the process's earlier handling comes back afterwards.
#include "SignalEvents.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <thread>

using namespace quenvor;

namespace {

QList<int> caughtSignals(const QSignalSpy& spy)
{
    QList<int> signalNumbers;
    for (const auto& arguments : spy)
        signalNumbers << arguments.at(0).toInt();
    return signalNumbers;
}

volatile std::sig_atomic_t earlierHandlerRan = 0;

void EarlierHandler(int)
{
    earlierHandlerRan = 1;
}

} // namespace

class SignalEventsTest : public QObject {
    Q_OBJECT
private slots:
    void arriveInOrderFromTheLoop_data()
    {
        QTest::addColumn<QList<int>>("raised");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("one") << QList<int>{SIGUSR1} << QList<int>{SIGUSR1};
        QTest::newRow("reload, then stop")
            << QList<int>{SIGHUP, SIGTERM} << QList<int>{SIGHUP, SIGTERM};
        QTest::newRow("a repeat at once is one")
            << QList<int>{SIGUSR1, SIGUSR1, SIGUSR2} << QList<int>{SIGUSR1, SIGUSR2};
    }

    void arriveInOrderFromTheLoop()
    {
        QFETCH(QList<int>, raised);
        QFETCH(QList<int>, expected);
        SignalEvents events({SIGUSR1, SIGUSR2, SIGHUP, SIGTERM});
        QVERIFY2(events.Problem().isEmpty(), qPrintable(events.Problem()));
        QSignalSpy caught(&events, &SignalEvents::caught);
        for (const int signal : raised)
            QCOMPARE(::raise(signal), 0);
        // Nothing is called from inside the handler: only the loop delivers.
        QCOMPARE(caught.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(caughtSignals(caught), expected, 5000);
        QVERIFY(SignalEvents::Caught() != 0);
    }

    void aSignalOnAnotherThreadArrives()
    {
        SignalEvents events({SIGUSR1});
        QSignalSpy caught(&events, &SignalEvents::caught);
        // Sent to a thread the program did not prepare, as a worker's or a library's.
        std::thread([] { ::raise(SIGUSR1); }).join();
        QTRY_COMPARE_WITH_TIMEOUT(caughtSignals(caught), QList<int>{SIGUSR1}, 5000);
    }

    void theEarlierHandlingComesBack()
    {
        struct sigaction earlier {};
        earlier.sa_handler = EarlierHandler;
        sigemptyset(&earlier.sa_mask);
        struct sigaction saved {};
        QCOMPARE(::sigaction(SIGUSR2, &earlier, &saved), 0);
        {
            SignalEvents events({SIGUSR2});
            // One watcher per process: a second one says so instead of stealing the first's.
            const SignalEvents second({SIGUSR2});
            QVERIFY(!second.Problem().isEmpty());
            QSignalSpy caught(&events, &SignalEvents::caught);
            QCOMPARE(::raise(SIGUSR2), 0);
            QTRY_COMPARE_WITH_TIMEOUT(caught.size(), 1, 5000);
            QCOMPARE(int(earlierHandlerRan), 0);
        }
        QCOMPARE(::raise(SIGUSR2), 0);
        QCOMPARE(int(earlierHandlerRan), 1);
        QCOMPARE(::sigaction(SIGUSR2, &saved, nullptr), 0);
        // And a new watcher can be made once the old one is gone.
        const SignalEvents again({SIGUSR2});
        QVERIFY2(again.Problem().isEmpty(), qPrintable(again.Problem()));
    }
};

QTEST_GUILESS_MAIN(SignalEventsTest)
#include "tst_signalevents.moc"
