/*
 * Publishes a running service's pid, URLs and boards as a small JSON file, and finds, reads and
 * removes that file. The writer picks one directory from its environment, while a reader has a
 * list of directories to try in order. WriteListenFile and ReadListenFile must agree on the JSON
 * keys, and RemoveListenFile reads the file back to compare its pid before deleting. Failures come
 * back as a reason text or an empty optional.
 */
#include "ListenFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace quenvor {

namespace {

constexpr auto FileName = "listen.json";
// A few boards' names and ports; anything bigger is not ours.
constexpr qint64 MaxFileSize = 64 * 1024;

// A path that does not exist has no canonical form and is kept as given, so a board whose device
// is unplugged can still be found by the same spelling.
QString canonical(const QString& path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

} // namespace

// The result points into boards, so it is good only while this ListenInfo lives and its vector is
// unchanged.
const ListenInfo::Board* ListenInfo::boardOn(const QString& device) const
{
    const QString wanted = canonical(device);
    for (const Board& board : boards) {
        if (canonical(board.port) == wanted)
            return &board;
    }
    return nullptr;
}

QString ListenFileDirectory()
{
    // The variable may hold several directories separated by colons; the first one is used.
    const QString systemd = qEnvironmentVariable("RUNTIME_DIRECTORY").section(u':', 0, 0);
    if (!systemd.isEmpty())
        return systemd;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    return runtime + QStringLiteral("/quenvord");
}

QStringList ListenFileDirectories()
{
    QStringList directories;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        directories << runtime + QStringLiteral("/quenvord");
    // The system unit's RuntimeDirectory.
    directories << QStringLiteral("/run/quenvord");
    return directories;
}

QString WriteListenFile(const QString& directory, const ListenInfo& info)
{
    if (directory.isEmpty())
        return QStringLiteral("no runtime directory");
    if (!QDir().mkpath(directory))
        return QStringLiteral("cannot make %1").arg(directory);
    QJsonArray boards;
    for (const ListenInfo::Board& board : info.boards)
        boards.append(QJsonObject{{QStringLiteral("name"), board.name},
                                  {QStringLiteral("port"), board.port}});
    const QJsonObject object{{QStringLiteral("pid"), info.pid},
                             {QStringLiteral("urls"), QJsonArray::fromStringList(info.urls)},
                             {QStringLiteral("boards"), boards}};
    QSaveFile file(directory + u'/' + QLatin1String(FileName));
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // The result needs no check here: QSaveFile remembers a failed write, and commit() then
    // returns false.
    file.write(QJsonDocument(object).toJson());
    // The service's umask keeps its other files to itself; this one is for every user's panel.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    // Until this rename an earlier listen.json stays as it was, and the new one already has its
    // permissions when it appears under the final name.
    if (!file.commit())
        return file.errorString();
    return {};
}

void RemoveListenFile(const QString& directory)
{
    if (directory.isEmpty())
        return;
    // A second service may have published over ours since.
    const std::optional<ListenInfo> info = ReadListenFile(directory);
    if (info && info->pid == QCoreApplication::applicationPid())
        QFile::remove(directory + u'/' + QLatin1String(FileName));
}

std::optional<ListenInfo> ReadListenFile(const QString& directory)
{
    QFile file(directory + u'/' + QLatin1String(FileName));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Asking for one byte more than allowed tells a file of exactly 65536 bytes, which passes,
    // from a larger one, without reading all of it.
    const QByteArray bytes = file.read(MaxFileSize + 1);
    if (bytes.size() > MaxFileSize)
        return std::nullopt;
    // Broken JSON gives an empty object, so pid stays 0 and the check at the end turns the file
    // down.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    ListenInfo info;
    info.pid = object.value(QStringLiteral("pid")).toInteger();
    for (const QJsonValue& url : object.value(QStringLiteral("urls")).toArray())
        info.urls << url.toString();
    for (const QJsonValue& value : object.value(QStringLiteral("boards")).toArray()) {
        const QJsonObject board = value.toObject();
        info.boards.push_back({board.value(QStringLiteral("name")).toString(),
                               board.value(QStringLiteral("port")).toString()});
    }
    if (info.pid <= 0 || info.urls.isEmpty())
        return std::nullopt;
    return info;
}

} // namespace quenvor
