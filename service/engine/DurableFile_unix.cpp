/*
 * Makes writes, names and replacements durable through POSIX calls, reporting errno's text on
 * failure.
 */
#include "DurableFile.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quenvor::service::durable {

// Qt's own buffer is not flushed here, so the file must be open unbuffered.
bool syncData(QFile& file, QString& error)
{
#ifdef Q_OS_DARWIN
    const int synced = ::fsync(file.handle());
#else
    const int synced = ::fdatasync(file.handle());
#endif
    if (synced != 0) {
        error = qt_error_string(errno);
        return false;
    }
    return true;
}

bool syncName(const QString& fileName, QString& error)
{
    const QString dir = QFileInfo(fileName).absolutePath();
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed open skips the sync, so errno still holds its reason.
    if (fd < 0 || ::fsync(fd) != 0) {
        error = QStringLiteral("cannot sync %1: %2").arg(dir, qt_error_string(errno));
        // Closed only after the message is built, as close() may overwrite errno.
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

bool replace(const QString& from, const QString& to, QString& error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        error = qt_error_string(errno);
        return false;
    }
    // The new file is already in place, even if this fails.
    return syncName(to, error);
}

} // namespace quenvor::service::durable
