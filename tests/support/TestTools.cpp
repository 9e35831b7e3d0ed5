#include "TestTools.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>

namespace quenvor::testing {

QString CopyForEveryone(const QString& program, const QTemporaryDir& place)
{
    const QString copy = place.filePath(QFileInfo(program).fileName());
    if (!QFile::copy(program, copy))
        qFatal("cannot copy %s", qPrintable(program));
    ::chmod(QFile::encodeName(place.path()).constData(), 0755);
    ::chmod(QFile::encodeName(copy).constData(), 0755);
    return copy;
}

int WakeUpsWhileIdle(int ms)
{
    int wakeUps = 0;
    QEventLoop idle;
    QTimer::singleShot(ms, &idle, &QEventLoop::quit);
    const QMetaObject::Connection counting =
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
                         [&wakeUps] { ++wakeUps; });
    idle.exec();
    QObject::disconnect(counting);
    return wakeUps;
}

std::uint64_t DeviceNumber(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_rdev;
}

} // namespace quenvor::testing
