#include "HistoryJournal.h"

namespace quenvor::service {

QString HistoryJournal::fileName(const QString& stateFile)
{
    return stateFile + QStringLiteral(".history");
}

HistoryJournal::Loaded HistoryJournal::load(const QString& stateFile, int limit)
{
    Q_UNUSED(stateFile);
    Q_UNUSED(limit);
    return {};
}

QByteArray HistoryJournal::encode(const HistoryEntry& entry)
{
    Q_UNUSED(entry);
    return {};
}

std::optional<HistoryEntry> HistoryJournal::decode(QByteArrayView line, QString& problem)
{
    Q_UNUSED(line);
    problem = QStringLiteral("not yet");
    return std::nullopt;
}

HistoryJournal::Writer::Writer(QString stateFile) : fileName_(fileName(stateFile)) {}

bool HistoryJournal::Writer::append(const QList<HistoryEntry>& entries, int limit, QString& error)
{
    Q_UNUSED(entries);
    Q_UNUSED(limit);
    Q_UNUSED(error);
    return true;
}

} // namespace quenvor::service
