#include "HistoryJournal.h"

#include "DurableFile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>

namespace quenvor::service {

namespace {

Q_LOGGING_CATEGORY(lcHistory, "quenvord.history", QtInfoMsg)

// Compaction keeps a file near twice its bound (100,000 entries are some 40 MB); anything much
// larger was not written by us, and only its end is worth the memory.
constexpr qint64 MaxJournalBytes = 64 * 1024 * 1024;
constexpr qint64 Chunk = 1024 * 1024;

// A string as JSON, quoted and escaped by Qt's own writer.
QByteArray jsonString(const QString& text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.sliced(1, array.size() - 2); // the text between "[" and "]"
}

QByteArray jsonBool(bool value)
{
    return value ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
}

QString cannotWrite(const QString& fileName, const QString& reason)
{
    return QStringLiteral("cannot write %1: %2").arg(fileName, reason);
}

std::optional<QString> optionalString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return QString();
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

} // namespace

QString HistoryJournal::fileName(const QString& stateFile)
{
    return stateFile + QStringLiteral(".history");
}

QByteArray HistoryJournal::encode(const HistoryEntry& entry)
{
    // Time first, for a person reading the file; every value is written by Qt.
    QByteArray line = "{\"time\":" + jsonString(entry.time.toUTC().toString(Qt::ISODateWithMs));
    if (entry.id != 0)
        line += ",\"id\":" + QByteArray::number(entry.id);
    line += ",\"board\":" + jsonString(entry.board);
    line += ",\"relay\":" + QByteArray::number(entry.relay);
    line += ",\"from\":" + (entry.from ? jsonBool(*entry.from) : QByteArrayLiteral("null"));
    line += ",\"to\":" + jsonBool(entry.to);
    line += ",\"source\":" + jsonString(sourceName(entry.source));
    if (!entry.who.isEmpty())
        line += ",\"who\":" + jsonString(entry.who);
    if (!entry.client.isEmpty())
        line += ",\"client\":" + jsonString(entry.client);
    line += "}\n";
    return line;
}

std::optional<HistoryEntry> HistoryJournal::decode(QByteArrayView line, QString& problem)
{
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        problem = QStringLiteral("not JSON (%1 at byte %2)")
                      .arg(parseError.errorString())
                      .arg(parseError.offset);
        return std::nullopt;
    }
    if (!document.isObject()) {
        problem = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    HistoryEntry entry;

    const QString time = object.value(QStringLiteral("time")).toString();
    entry.time = QDateTime::fromString(time, Qt::ISODateWithMs);
    // A time without its zone would depend on where it is read; one that does not come back
    // from its own text would not survive the next compaction.
    if (!entry.time.isValid() || entry.time.timeSpec() == Qt::LocalTime) {
        problem = QStringLiteral("no \"time\" in UTC");
        return std::nullopt;
    }
    entry.time = entry.time.toUTC();
    if (QDateTime::fromString(entry.time.toString(Qt::ISODateWithMs), Qt::ISODateWithMs) !=
        entry.time) {
        problem = QStringLiteral("a \"time\" out of range");
        return std::nullopt;
    }

    const QJsonValue id = object.value(QStringLiteral("id"));
    if (!id.isUndefined()) {
        // Exact in a double up to 2^53.
        const double number = id.toDouble(0);
        if (!(number >= 1 && number <= 9007199254740992.0) || std::trunc(number) != number) {
            problem = QStringLiteral("an \"id\" that is not a positive whole number");
            return std::nullopt;
        }
        entry.id = quint64(number);
    }

    const QJsonValue board = object.value(QStringLiteral("board"));
    if (!board.isString() || board.toString().isEmpty()) {
        problem = QStringLiteral("no \"board\"");
        return std::nullopt;
    }
    entry.board = board.toString();

    const double relay = object.value(QStringLiteral("relay")).toDouble(0);
    if (!(relay >= 1 && relay <= MaxRelays) || std::trunc(relay) != relay) {
        problem = QStringLiteral("no \"relay\" from 1 to %1").arg(MaxRelays);
        return std::nullopt;
    }
    entry.relay = int(relay);

    const QJsonValue from = object.value(QStringLiteral("from"));
    const QJsonValue to = object.value(QStringLiteral("to"));
    if (!(from.isBool() || from.isNull()) || !to.isBool()) {
        problem = QStringLiteral("no \"from\" and \"to\" states");
        return std::nullopt;
    }
    if (from.isBool())
        entry.from = from.toBool();
    entry.to = to.toBool();

    const std::optional<Source> source =
        sourceFromName(object.value(QStringLiteral("source")).toString());
    if (!source) {
        problem = QStringLiteral("no known \"source\"");
        return std::nullopt;
    }
    entry.source = *source;

    const auto who = optionalString(object, QStringLiteral("who"));
    const auto client = optionalString(object, QStringLiteral("client"));
    if (!who || !client) {
        problem = QStringLiteral("a \"who\" or \"client\" that is not a string");
        return std::nullopt;
    }
    entry.who = *who;
    entry.client = *client;
    return entry;
}

HistoryJournal::Loaded HistoryJournal::load(const QString& stateFile, int limit)
{
    Loaded loaded;
    if (limit <= 0)
        return loaded;
    const QString name = fileName(stateFile);
    QFile file(name);
    if (!file.exists())
        return loaded;
    if (!file.open(QIODevice::ReadOnly)) {
        loaded.problem = QStringLiteral("cannot read %1: %2").arg(name, file.errorString());
        return loaded;
    }
    QStringList problems;
    const qint64 size = file.size();
    const bool cut = size > MaxJournalBytes;
    if (cut && !file.seek(size - MaxJournalBytes)) {
        loaded.problem = QStringLiteral("cannot read %1: %2").arg(name, file.errorString());
        return loaded;
    }
    const QByteArray data = file.read(std::min(size, MaxJournalBytes));
    const char* bytes = data.constData();
    qsizetype begin = 0;
    if (cut) {
        // The line the cut falls into is not whole.
        const qsizetype newline = data.indexOf('\n');
        begin = newline < 0 ? data.size() : newline + 1;
        problems << QStringLiteral("larger than 64 MiB, so only its end was read");
    }
    // What follows the last newline is a line whose save was cut short.
    qsizetype end = std::max(begin, data.lastIndexOf('\n') + 1);

    QList<HistoryEntry> newestFirst;
    int skipped = 0;
    QString newestProblem;
    bool lastLine = true;
    while (end > begin && newestFirst.size() < limit) {
        const qsizetype stop = end - 1; // its newline
        qsizetype start = stop;
        while (start > begin && bytes[start - 1] != '\n')
            --start;
        QString problem;
        if (auto entry = decode(QByteArrayView(bytes + start, stop - start), problem)) {
            newestFirst.append(std::move(*entry));
        } else if (!lastLine) {
            // A torn save leaves only the last line unreadable; this one was damaged otherwise.
            if (skipped++ == 0)
                newestProblem = problem;
        }
        lastLine = false;
        end = start;
    }
    if (skipped > 0)
        problems << QStringLiteral("%1 unreadable lines skipped (the newest: %2)")
                        .arg(skipped)
                        .arg(newestProblem);
    if (!problems.isEmpty())
        loaded.problem = name + QStringLiteral(": ") + problems.join(QStringLiteral("; "));
    loaded.entries.reserve(newestFirst.size());
    std::move(newestFirst.rbegin(), newestFirst.rend(), std::back_inserter(loaded.entries));
    return loaded;
}

QList<HistoryEntry> HistoryJournal::recover(Loaded& loaded, const QList<HistoryEntry>& recent,
                                            int limit)
{
    QSet<quint64> known;
    for (const HistoryEntry& entry : std::as_const(loaded.entries))
        known.insert(entry.id);
    QList<HistoryEntry> missing;
    for (const HistoryEntry& entry : recent) {
        if (entry.id != 0 && !known.contains(entry.id))
            missing << entry;
    }
    if (missing.isEmpty() || limit <= 0)
        return {};
    loaded.entries += missing;
    // Entries without an id were written before ids were kept, so before any with one.
    std::stable_sort(loaded.entries.begin(), loaded.entries.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.id < b.id; });
    if (loaded.entries.size() > limit)
        loaded.entries.remove(0, loaded.entries.size() - limit);
    return missing;
}

HistoryJournal::Writer::Writer(QString stateFile) : fileName_(fileName(stateFile)) {}

bool HistoryJournal::Writer::sync(QString& error)
{
    if (!unsynced_)
        return true;
    QFile file(fileName_);
    QString reason;
    bool ok = file.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    if (!ok)
        reason = file.errorString();
    ok = ok && durable::syncData(file, reason);
    if (ok && !named_) {
        ok = durable::syncName(fileName_, reason);
        named_ = ok;
    }
    if (!ok) {
        error = cannotWrite(fileName_, reason);
        return false;
    }
    unsynced_ = false;
    return true;
}

bool HistoryJournal::Writer::survey(QFile& file, QString& error)
{
    qint64 lines = 0;
    qint64 whole = 0; // bytes up to the last newline
    qint64 position = 0;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const qint64 read = file.read(buffer.data(), qint64(buffer.size()));
        if (read < 0) {
            error = cannotWrite(fileName_, file.errorString());
            return false;
        }
        if (read == 0)
            break;
        for (qint64 i = 0; i < read; ++i) {
            if (buffer[size_t(i)] == '\n') {
                ++lines;
                whole = position + i + 1;
            }
        }
        position += read;
    }
    // A line torn by a crash was never reported saved; an entry appended after it must not be
    // glued to it.
    if (position != whole && !file.resize(whole)) {
        error = cannotWrite(fileName_, file.errorString());
        return false;
    }
    lines_ = lines;
    size_ = whole;
    return true;
}

bool HistoryJournal::Writer::compact(QFile& file, int limit, QString& error)
{
    // Where the newest `limit` lines begin: after the newline of the line before them.
    qint64 start = -1;
    qint64 newlines = 0;
    qint64 position = size_;
    QByteArray buffer;
    while (position > 0 && start < 0) {
        const qint64 from = std::max<qint64>(0, position - Chunk);
        if (!file.seek(from)) {
            error = file.errorString();
            return false;
        }
        buffer = file.read(position - from);
        if (buffer.size() != position - from) {
            error = file.errorString();
            return false;
        }
        for (qsizetype i = buffer.size() - 1; i >= 0; --i) {
            if (buffer[i] == '\n' && ++newlines == qint64(limit) + 1) {
                start = from + i + 1;
                break;
            }
        }
        position = from;
    }
    if (start < 0) {
        lines_ = newlines; // fewer than counted: nothing to drop
        return true;
    }

    QFile fresh(fileName_ + QStringLiteral(".new"));
    if (!fresh.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        error = fresh.errorString();
        return false;
    }
    fresh.setPermissions(file.permissions());
    bool ok = file.seek(start);
    for (qint64 at = start; ok && at < size_; at += buffer.size()) {
        buffer = file.read(std::min(Chunk, size_ - at));
        if (buffer.isEmpty()) {
            error = file.errorString();
            ok = false;
        } else {
            ok = durable::write(fresh, buffer, error);
        }
    }
    ok = ok && durable::syncData(fresh, error);
    fresh.close();
    file.close(); // some systems replace no file that is open
    ok = ok && durable::replace(fresh.fileName(), fileName_, error);
    if (!ok) {
        QFile::remove(fresh.fileName());
        return false;
    }
    size_ -= start;
    lines_ = limit;
    unsynced_ = false; // the new file was synced whole
    return true;
}

bool HistoryJournal::Writer::append(const QList<HistoryEntry>& entries, int limit, QString& error,
                                    bool sync)
{
    if (limit <= 0 || entries.isEmpty())
        return true;
    // Only the newest `limit` would ever be read back.
    const qsizetype first = std::max<qsizetype>(0, entries.size() - limit);
    QByteArray bytes;
    for (qsizetype i = first; i < entries.size(); ++i)
        bytes += encode(entries[i]);

    QFile file(fileName_);
    const bool existed = file.exists();
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        error = cannotWrite(fileName_, file.errorString());
        return false;
    }
    if (size_ < 0 || !existed || file.size() < size_) {
        // First use, or the file was replaced behind this writer's back: count it afresh.
        if (!existed)
            named_ = false;
        else if (size_ < 0)
            named_ = true; // found on the disk
        if (!survey(file, error))
            return false;
    } else if (file.size() > size_ && !file.resize(size_)) {
        // What an earlier failed append left, when cutting it back failed then too.
        error = cannotWrite(fileName_, file.errorString());
        return false;
    }

    QString reason;
    bool ok = file.seek(size_);
    if (!ok)
        reason = file.errorString();
    ok = ok && durable::write(file, bytes, reason);
    if (sync)
        ok = ok && durable::syncData(file, reason);
    // A new file's name must be as durable as its lines.
    if (ok && sync && !named_) {
        ok = durable::syncName(fileName_, reason);
        named_ = ok;
    }
    if (!ok) {
        // Back to the whole lines, so that the retry's lines follow them; when even this fails,
        // the next append cuts it first.
        file.resize(size_);
        error = cannotWrite(fileName_, reason);
        return false;
    }
    size_ += bytes.size();
    lines_ += entries.size() - first;
    // A synced append makes what came before it durable too.
    unsynced_ = !sync;

    if (lines_ > 2 * qint64(limit)) {
        QString why;
        if (compact(file, limit, why)) {
            compactionFailing_ = false;
        } else if (!compactionFailing_) {
            // Nothing is lost: the file only grows until a rewrite succeeds.
            compactionFailing_ = true;
            qCWarning(lcHistory).noquote()
                << QStringLiteral("cannot rewrite %1 to its newest %2 entries: %3")
                       .arg(fileName_)
                       .arg(limit)
                       .arg(why);
        }
    }
    return true;
}

} // namespace quenvor::service
