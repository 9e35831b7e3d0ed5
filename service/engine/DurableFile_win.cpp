#include "DurableFile.h"

#include <QDir>
#include <QFile>

#include <io.h>
#include <windows.h>

namespace quenvor::service::durable {

bool write(QFile& file, QByteArrayView bytes, QString& error)
{
    // Qt answers a short write with its length and no reason ("Unknown error"); the call for
    // the rest fails at once with the system's.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const qint64 wrote = file.write(bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            error = file.errorString();
            return false;
        }
        done += qsizetype(wrote);
    }
    return true;
}

bool syncData(QFile& file, QString& error)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
    if (!file.flush() || handle == INVALID_HANDLE_VALUE || !::FlushFileBuffers(handle)) {
        error = qt_error_string(int(::GetLastError()));
        return false;
    }
    return true;
}

bool syncName(const QString& fileName, QString& error)
{
    // A directory's entries cannot be flushed here; the file system journals them.
    Q_UNUSED(fileName);
    Q_UNUSED(error);
    return true;
}

bool replace(const QString& from, const QString& to, QString& error)
{
    const QString source = QDir::toNativeSeparators(from);
    const QString target = QDir::toNativeSeparators(to);
    if (!::MoveFileExW(reinterpret_cast<const wchar_t*>(source.utf16()),
                       reinterpret_cast<const wchar_t*>(target.utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = qt_error_string(int(::GetLastError()));
        return false;
    }
    return true;
}

} // namespace quenvor::service::durable
