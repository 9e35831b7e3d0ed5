#pragma once

#include <QByteArrayView>
#include <QString>

class QFile;

// What the state's slots and the history journal ask of the system to make a write durable.
namespace quenvor::service::durable {

/// Writes all of `bytes` at the file's position; false with `error` set to the system's reason
/// (a full disk, a file size limit) when it cannot.
[[nodiscard]] bool write(QFile& file, QByteArrayView bytes, QString& error);
/// Makes what was written to `file` durable; false with `error` set when the system says no.
[[nodiscard]] bool syncData(QFile& file, QString& error);
/// Makes the name of `fileName` durable (its directory's entry), after a create or a rename.
[[nodiscard]] bool syncName(const QString& fileName, QString& error);
/// Puts the synced file `from` in the place of `to` in one step, and makes that durable.
[[nodiscard]] bool replace(const QString& from, const QString& to, QString& error);

} // namespace quenvor::service::durable
