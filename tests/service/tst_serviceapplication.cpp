/*
 * Throws from a timer handler and from a queued call, and checks that the application logs each
 * exception and still delivers later events.
 */
#include "ServiceApplication.h"

#include <QTest>
#include <QTimer>

#include <stdexcept>

using namespace quenvor::service;

class ServiceApplicationTest : public QObject {
    Q_OBJECT
private slots:
    void exceptionsStopAtTheBoundary_data();
    void exceptionsStopAtTheBoundary();
};

void ServiceApplicationTest::exceptionsStopAtTheBoundary_data()
{
    QTest::addColumn<bool>("queued"); // a queued call, else a timer
    QTest::addColumn<bool>("standard");
    QTest::addColumn<QString>("logged");
    QTest::newRow("timer, std::exception")
        << false << true << QStringLiteral("a handler failed, the service goes on: disk on fire");
    QTest::newRow("queued call, anything else")
        << true << false << QStringLiteral("a handler failed, the service goes on");
}

void ServiceApplicationTest::exceptionsStopAtTheBoundary()
{
    QFETCH(bool, queued);
    QFETCH(bool, standard);
    QFETCH(QString, logged);
    const auto fail = [standard] {
        if (standard)
            throw std::runtime_error("disk on fire");
        // An int has no what(), so this row's expected message ends without a detail.
        throw 42;
    };
    // Must precede the throw; the test fails if this exact critical message never comes.
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(logged));
    if (queued)
        QMetaObject::invokeMethod(qApp, fail, Qt::QueuedConnection);
    else
        QTimer::singleShot(0, qApp, fail);
    // The loop goes on: a later event is still delivered.
    bool after = false;
    QTimer::singleShot(10, qApp, [&after] { after = true; });
    // Neither callback has run yet: both wait for the event loop this line spins.
    QTRY_VERIFY(after);
}

int main(int argc, char* argv[])
{
    // QTEST_MAIN would build a stock Qt application, but the throwing handlers must be dispatched
    // by this class.
    ServiceApplication application(argc, argv);
    ServiceApplicationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_serviceapplication.moc"
