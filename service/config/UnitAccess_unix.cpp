/*
 * Judges from modes, groups and places, without opening the file, whether the unit's user could
 * reach it. The file's own bits come first, then the directories above it, then the places the
 * unit's sandbox hides. Each check can add a reason, and the reasons are joined into one phrase.
 */
#include "UnitAccess.h"

#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace quenvor::service {

namespace {

QString userName(uid_t uid)
{
    const passwd* user = ::getpwuid(uid);
    return user ? QString::fromLocal8Bit(user->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid)
{
    const group* found = ::getgrgid(gid);
    return found ? QString::fromLocal8Bit(found->gr_name) : QString::number(gid);
}

// Keeps the set-id and sticky bits, with at least three octal digits after the leading 0: 0600
// gives "0600", 01777 gives "01777".
QString modeText(mode_t mode)
{
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

} // namespace

QString whyTheUnitCannotRead(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat file {};
    if (::stat(name.constData(), &file) != 0)
        return {};
    const group* dialout = ::getgrnam("dialout");
    // Neither the dynamic user's id nor its owner's: only "others", or the group dialout.
    const auto allows = [&](const struct stat& at, mode_t others, mode_t inGroup) {
        return (at.st_mode & others) != 0 ||
               (dialout && at.st_gid == dialout->gr_gid && (at.st_mode & inGroup) != 0);
    };
    QStringList why;
    if (!allows(file, S_IROTH, S_IRGRP))
        why << QStringLiteral("is mode %1, owned by %2:%3")
                   .arg(modeText(file.st_mode), userName(file.st_uid), groupName(file.st_gid));
    // Opening a file needs search permission on the directories above it, so the walk goes from
    // the parent up to the root. It stops at the first one that blocks, so only the nearest is
    // named.
    for (QFileInfo at(QFileInfo(path).absolutePath());; at = QFileInfo(at.absolutePath())) {
        struct stat directory {};
        if (::stat(QFile::encodeName(at.absoluteFilePath()).constData(), &directory) == 0 &&
            !allows(directory, S_IXOTH, S_IXGRP)) {
            why << QStringLiteral("is in %1, mode %2, owned by %3:%4")
                       .arg(at.absoluteFilePath(), modeText(directory.st_mode),
                            userName(directory.st_uid), groupName(directory.st_gid));
            break;
        }
        if (at.isRoot())
            break;
    }
    // Links are resolved first, so that a path elsewhere leading into /home is caught. The closing
    // slash of each place keeps /tmpfiles from matching /tmp.
    const QString real = QFileInfo(path).canonicalFilePath();
    for (const auto& [place, setting] :
         {std::pair{"/home/", "ProtectHome"}, std::pair{"/root/", "ProtectHome"},
          std::pair{"/run/user/", "ProtectHome"}, std::pair{"/tmp/", "PrivateTmp"},
          std::pair{"/var/tmp/", "PrivateTmp"}}) {
        if (real.startsWith(QLatin1String(place))) {
            why << QStringLiteral("is under %1, which the unit does not see (%2=yes)")
                       .arg(QLatin1String(place).chopped(1), QLatin1String(setting));
            break;
        }
    }
    return why.join(QStringLiteral(" and "));
}

} // namespace quenvor::service
