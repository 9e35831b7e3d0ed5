/*
 * Accepts a path only if it leads to a character device whose sysfs class is hidraw. stat follows
 * symlinks, so a link to such a node passes too.
 */
#include "HidNode.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quenvor::service {

QString notAHidNode(const QString& path)
{
    struct stat node {};
    if (::stat(QFile::encodeName(path).constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return QStringLiteral("%1 is not a hidraw node").arg(path);
    // The kernel names the class of every character device.
    const QString subsystem = QStringLiteral("/sys/dev/char/%1:%2/subsystem")
                                  .arg(major(node.st_rdev))
                                  .arg(minor(node.st_rdev));
    // A missing subsystem link gives an empty name, which is refused as well.
    if (QFileInfo(QFileInfo(subsystem).symLinkTarget()).fileName() != QLatin1String("hidraw"))
        return QStringLiteral("%1 is not a hidraw node").arg(path);
    return {};
}

} // namespace quenvor::service
