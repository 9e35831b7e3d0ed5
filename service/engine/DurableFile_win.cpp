/*
 * Makes writes and replacements durable through Win32 calls, reporting the system's last error on
 * failure.
 */
#include "DurableFile.h"

#include <QDir>
#include <QFile>

#include <io.h>
#include <windows.h>

namespace quenvor::service::durable {

bool syncData(QFile& file, QString& error)
{
    // QFile gives a C runtime descriptor; the flush needs the Win32 handle beneath it.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
    // Qt's buffer goes first, as FlushFileBuffers covers only what the handle has received.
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
    // An existing target would fail the move without the replace flag; write-through waits for the
    // disk, so no syncName() follows.
    if (!::MoveFileExW(reinterpret_cast<const wchar_t*>(source.utf16()),
                       reinterpret_cast<const wchar_t*>(target.utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = qt_error_string(int(::GetLastError()));
        return false;
    }
    return true;
}

} // namespace quenvor::service::durable
