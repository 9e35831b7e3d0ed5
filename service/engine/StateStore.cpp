/*
 * Turns the saved relay state into bytes on disk and back. Saving goes from Encoder, which builds
 * the JSON document, through encodeSlot(), which adds the header, checksum and padding, to
 * writeSlot(), which puts the bytes into one of two slot files. Loading runs the other way:
 * readSlot() hands the bytes to decodeSlot(), which checks them and passes the document to
 * decode(), and newestSlot() picks the slot with the higher sequence number. Writer keeps the
 * turn-taking state between saves and reads both slots once, at its first save, to learn where to
 * continue. A slot counts only when its whole content checks out, so the checksum tells a finished
 * save from a torn one.
 */
#include "StateStore.h"

#include "DurableFile.h"
#include "HistoryJournal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>

namespace quenvor::service {

namespace {

constexpr qint64 MaxStateBytes = 4 * 1024 * 1024;
constexpr qint64 MaxHeaderBytes = 160;
constexpr qint64 SlotBlock = 4096;
// The most a slot can take up: the largest document, the longest header, and padding that stays
// below one block. readSlot() turns away a larger file without reading it into memory.
constexpr qint64 MaxSlotBytes = MaxStateBytes + MaxHeaderBytes + SlotBlock;
constexpr char SlotMagic[] = "quenvor-state";

// An unset time and an invalid one both become null, which readTime() gives back as unset. Times
// go out in UTC, so the text does not depend on the machine's time zone.
QJsonValue timeValue(const std::optional<QDateTime>& time)
{
    if (!time || !time->isValid())
        return QJsonValue::Null;
    return time->toUTC().toString(Qt::ISODateWithMs);
}

// A missing or null value is an unset time and leaves `ok` alone; anything else that is not an ISO
// date clears it. `ok` is never set to true here, so one flag can gather the result of several
// reads.
std::optional<QDateTime> readTime(const QJsonValue& value, bool& ok)
{
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!time.isValid())
        ok = false;
    return time.toUTC();
}

QString cannotWrite(const QString& fileName, const QString& reason)
{
    return QStringLiteral("cannot write %1: %2").arg(fileName, reason);
}

// Overwrites the slot in place: one write and one data sync, with no rename. `created` says
// whether the file was new (or empty), so that its name still has to be made durable.
bool writeSlot(const QString& fileName, const QByteArray& bytes, bool& created, QString& error)
{
#ifdef Q_OS_UNIX
    QFile file(fileName);
    // ReadWrite creates a missing file but keeps the content of an existing one, where WriteOnly
    // alone would truncate it. Unbuffered leaves nothing in Qt's own buffer when the descriptor is
    // synced.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        error = cannotWrite(fileName, file.errorString());
        return false;
    }
    // Has to be asked before the write, which gives the file a size.
    created = file.size() == 0;
    QString reason;
    if (!durable::write(file, bytes, reason)) {
        error = cannotWrite(fileName, reason);
        return false;
    }
    // A slot that held a longer state keeps its old tail after an in-place write, so it is cut
    // here: going from 8192 to 4096 bytes drops the last 4096. This comes before the sync, so that
    // the new size is covered by it.
    if (file.size() != bytes.size() && !file.resize(bytes.size())) {
        error = cannotWrite(fileName, file.errorString());
        return false;
    }
    if (!durable::syncData(file, reason)) {
        error = cannotWrite(fileName, reason);
        return false;
    }
    return true;
#else
    // Qt gives no descriptor to sync here; its own commit syncs the file on every system.
    created = !QFileInfo::exists(fileName);
    // QSaveFile writes a temporary file and puts it in place at commit(), so on this path the old
    // slot stays whole until then.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error = cannotWrite(fileName, file.errorString());
        return false;
    }
    return true;
#endif
}

// `present` without `slot` means a file that exists but cannot be used, with the reason in
// `problem`. load() needs the difference: a missing slot is normal, an unusable one is reported.
struct SlotFile {
    bool present = false;
    std::optional<StateStore::Slot> slot;
    QString problem;
};

SlotFile readSlot(const QString& fileName)
{
    SlotFile result;
    QFile file(fileName);
    if (!file.exists())
        return result;
    result.present = true;
    if (!file.open(QIODevice::ReadOnly)) {
        result.problem = file.errorString();
    } else if (file.size() > MaxSlotBytes) {
        // The limit named is that of the document; the file itself may be larger by the header and
        // the padding.
        result.problem = QStringLiteral("larger than 4 MiB");
    } else {
        result.slot = StateStore::decodeSlot(file.read(MaxSlotBytes), result.problem);
    }
    return result;
}

/// The slot holding the newest valid state; -1 for none.
int newestSlot(const std::array<SlotFile, 2>& files)
{
    int newest = -1;
    for (int i = 0; i < 2; ++i) {
        // The comparison is strict, so with equal sequence numbers the first slot wins. With 7 in
        // the first and 8 in the second the result is 1; if the second is unusable it is 0.
        if (files[i].slot && (newest < 0 || files[i].slot->sequence > files[newest].slot->sequence))
            newest = i;
    }
    return newest;
}

// Digits only, so that no sign or white space reaches the number conversion. Twenty digits is the
// length of the largest quint64.
bool isDecimal(const QByteArray& field)
{
    return !field.isEmpty() && field.size() <= 20 &&
           std::all_of(field.cbegin(), field.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

StateStore::StateStore(QString fileName) : fileName_(std::move(fileName)) {}

namespace {

// Decides whether Encoder may reuse a relay's cached text. Every field that relayText() writes
// must be compared here too: one left out could change without the change ever reaching the disk.
bool sameSaved(const SavedRelay& a, const SavedRelay& b)
{
    return a.relay == b.relay && a.on == b.on && a.known == b.known && a.since == b.since &&
           a.source == b.source && a.pulseUntil == b.pulseUntil && a.failsafeAt == b.failsafeAt &&
           a.cycleUntil == b.cycleUntil && a.leaseUntil == b.leaseUntil &&
           a.cycleLength == b.cycleLength && a.boot == b.boot && a.cycleDue == b.cycleDue &&
           a.failsafeDue == b.failsafeDue && a.owed == b.owed;
}

QByteArray relayText(const SavedRelay& relay)
{
    QJsonObject object{
        {QStringLiteral("relay"), relay.relay},
        {QStringLiteral("on"), relay.on},
        {QStringLiteral("known"), relay.known},
        {QStringLiteral("since"), timeValue(relay.since)},
        {QStringLiteral("source"),
         relay.source ? QJsonValue(sourceName(*relay.source)) : QJsonValue::Null},
        {QStringLiteral("pulseUntil"), timeValue(relay.pulseUntil)},
        {QStringLiteral("failsafeAt"), timeValue(relay.failsafeAt)},
    };
    // Written only while running, so that a state without them is saved as it always was.
    if (relay.cycleUntil)
        object.insert(QStringLiteral("cycleUntil"), timeValue(relay.cycleUntil));
    if (relay.leaseUntil)
        object.insert(QStringLiteral("leaseUntil"), timeValue(relay.leaseUntil));
    if (relay.cycleLength)
        object.insert(QStringLiteral("cycleMs"), qint64(relay.cycleLength->count()));
    // The two deadlines mean nothing without the boot whose clock they count on, so they are
    // written under it or not at all. readDeadlines() relies on this and refuses a "due" without a
    // boot.
    if (!relay.boot.isEmpty() && (relay.cycleDue || relay.failsafeDue)) {
        QJsonObject due{{QStringLiteral("boot"), QString::fromLatin1(relay.boot)}};
        if (relay.cycleDue)
            due.insert(QStringLiteral("cycleUs"), qint64(relay.cycleDue->count()));
        if (relay.failsafeDue)
            due.insert(QStringLiteral("failsafeUs"), qint64(relay.failsafeDue->count()));
        object.insert(QStringLiteral("due"), due);
    }
    if (relay.owed)
        object.insert(QStringLiteral("owed"), *relay.owed);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A count that JSON holds exactly: a whole number, not negative, below 2^53.
std::optional<qint64> readCount(const QJsonValue& value, bool& ok)
{
    if (value.isUndefined())
        return std::nullopt;
    const double number = value.toDouble(-1);
    // The default of -1 makes a value that is not a number fail the range check as well. The
    // bounds come before the cast, so qint64(number) cannot overflow; the cast then exposes a
    // fraction: 1.5 becomes 1 and differs. A null is an error here, unlike in readTime().
    if (!value.isDouble() || number < 0 || number >= 9007199254740992.0 ||
        number != double(qint64(number))) {
        ok = false;
        return std::nullopt;
    }
    return qint64(number);
}

// Reads the fields that version 2 added; decode() skips it for version 1. Each of them may be
// missing, but one that is present with the wrong type clears `ok`, and the caller then refuses
// the whole document.
void readDeadlines(const QJsonObject& object, SavedRelay& relay, bool& ok)
{
    if (const auto ms = readCount(object.value(QStringLiteral("cycleMs")), ok))
        relay.cycleLength = std::chrono::milliseconds(*ms);
    const QJsonValue due = object.value(QStringLiteral("due"));
    if (!due.isUndefined()) {
        const QJsonObject dues = due.toObject();
        relay.boot = dues.value(QStringLiteral("boot")).toString().toLatin1();
        // `ok` is combined with its earlier value, so a good "due" cannot hide a fault found
        // before it.
        ok = ok && due.isObject() && !relay.boot.isEmpty();
        if (const auto us = readCount(dues.value(QStringLiteral("cycleUs")), ok))
            relay.cycleDue = std::chrono::microseconds(*us);
        if (const auto us = readCount(dues.value(QStringLiteral("failsafeUs")), ok))
            relay.failsafeDue = std::chrono::microseconds(*us);
    }
    const QJsonValue owed = object.value(QStringLiteral("owed"));
    if (!owed.isUndefined()) {
        ok = ok && owed.isBool();
        relay.owed = owed.toBool();
    }
}

// A board's name as a JSON string, quoted and escaped by Qt's own writer.
QByteArray nameText(const QString& name)
{
    // The name is wrapped in an array to have Qt escape it. A name a"b gives the 8 bytes ["a\"b"],
    // and the 6 between the brackets are kept. Even an empty name gives two quotes, so an empty
    // cached name can only mean that it was not made yet.
    const QByteArray array = QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact);
    return array.sliced(1, array.size() - 2); // the text between "[" and "]"
}

} // namespace

QByteArray StateStore::Encoder::encode(const QHash<QString, SavedRelays>& boards,
                                       const QList<HistoryEntry>& recent)
{
    // Every value is written by Qt; only the brackets and commas between them are put here.
    QByteArray text = "{\"version\":" + QByteArray::number(Version) + ",\"boards\":{";
    // The cache is rebuilt on each call: entries are taken out of `cache_`, brought up to date and
    // collected here, and what is left behind belongs to boards that are gone.
    QHash<QString, Board> kept;
    kept.reserve(boards.size());
    bool firstBoard = true;
    // In the order of their names, so that the same state always gives the same bytes.
    QStringList names = boards.keys();
    names.sort();
    for (const QString& name : std::as_const(names)) {
        const SavedRelays& relays = boards[name];
        // Gives a default Board when the name is new; its empty texts force every relay to be
        // written below.
        Board board = cache_.take(name);
        if (board.name.isEmpty())
            board.name = nameText(name);
        board.relays.count = relays.count;
        for (int i = 0; i < relays.count; ++i) {
            // The relay and its text are replaced together, so `text[i]` always describes
            // `board.relays[i]`. That holds for entries past `count` too: if a board shrinks and
            // grows again, an old text is reused only when the relay still matches it.
            if (board.text[i].isEmpty() || !sameSaved(board.relays[i], relays[i])) {
                board.relays[i] = relays[i];
                board.text[i] = relayText(relays[i]);
            }
        }
        if (!firstBoard)
            text += ',';
        firstBoard = false;
        text += board.name + ":{\"relays\":[";
        for (int i = 0; i < relays.count; ++i) {
            if (i > 0)
                text += ',';
            text += board.text[i];
        }
        text += "]}";
        kept.insert(name, std::move(board));
    }
    text += '}';
    // Only while the journal has entries it has not synced, so that a state without them is
    // saved as it always was.
    if (!recent.isEmpty()) {
        text += ",\"recent\":[";
        QHash<quint64, QByteArray> kept;
        for (qsizetype i = 0; i < recent.size(); ++i) {
            if (i > 0)
                text += ',';
            // The same entries go out with save after save until the journal is synced.
            QByteArray entry = recentText_.take(recent[i].id);
            if (entry.isEmpty())
                entry = HistoryJournal::encode(recent[i]).chopped(1); // without its newline
            text += entry;
            // An id of 0 is not used as a key, since several entries could share it; such an entry
            // is encoded anew each time.
            if (recent[i].id != 0)
                kept.insert(recent[i].id, std::move(entry));
        }
        recentText_ = std::move(kept);
        text += ']';
    } else {
        recentText_.clear();
    }
    text += "}\n";
    // Set only after the loop, which still takes entries from the old cache.
    cache_ = std::move(kept); // boards no longer saved are forgotten
    return text;
}

QByteArray StateStore::encode(const QHash<QString, SavedRelays>& boards,
                              const QList<HistoryEntry>& recent)
{
    // A fresh encoder has no cached text, so every board is written in full.
    return Encoder().encode(boards, recent);
}

std::optional<QHash<QString, SavedRelays>>
StateStore::decode(const QByteArray& data, QString& problem, QList<HistoryEntry>* recent)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        problem = QStringLiteral("not JSON (%1 at byte %2)")
                      .arg(parseError.errorString())
                      .arg(parseError.offset);
        return std::nullopt;
    }
    const QJsonObject root = document.object();
    const int version = root.value(QStringLiteral("version")).toInt();
    // A missing or non-numeric version reads as 0 and is refused by the same test, as is any
    // version newer than this code writes.
    if (!document.isObject() || version < 1 || version > Version) {
        problem = QStringLiteral("not a version 1 to %1 state document").arg(Version);
        return std::nullopt;
    }
    const QJsonValue boardsValue = root.value(QStringLiteral("boards"));
    if (!boardsValue.isObject()) {
        problem = QStringLiteral("no \"boards\" object");
        return std::nullopt;
    }
    QHash<QString, SavedRelays> boards;
    const QJsonObject boardsObject = boardsValue.toObject();
    for (auto it = boardsObject.begin(); it != boardsObject.end(); ++it) {
        const QJsonArray relays = it.value().toObject().value(QStringLiteral("relays")).toArray();
        // A board of the wrong type turns into an empty object and then an empty list, so this one
        // check catches that as well as a wrong count. The upper bound also keeps the indexing of
        // `saved` within its array.
        if (relays.isEmpty() || relays.size() > MaxRelays) {
            problem = QStringLiteral("board \"%1\" does not have 1 to %2 relays")
                          .arg(it.key())
                          .arg(MaxRelays);
            return std::nullopt;
        }
        SavedRelays saved{};
        saved.count = int(relays.size());
        for (int i = 0; i < saved.count; ++i) {
            const QJsonObject object = relays.at(i).toObject();
            SavedRelay& relay = saved[i];
            // Relays must be stored in order, numbered from 1: the entry at index 0 has to say 1.
            // A missing number reads as 0 and so never matches.
            bool ok = object.value(QStringLiteral("relay")).toInt() == i + 1 &&
                      object.value(QStringLiteral("on")).isBool() &&
                      object.value(QStringLiteral("known")).isBool();
            relay.relay = i + 1;
            relay.on = object.value(QStringLiteral("on")).toBool();
            relay.known = object.value(QStringLiteral("known")).toBool();
            // `since` is not optional in the relay, so a null becomes an invalid QDateTime, which
            // timeValue() writes as null again.
            relay.since = readTime(object.value(QStringLiteral("since")), ok).value_or(QDateTime());
            const QJsonValue source = object.value(QStringLiteral("source"));
            if (!source.isNull()) {
                relay.source = sourceFromName(source.toString());
                ok = ok && relay.source.has_value();
            }
            relay.pulseUntil = readTime(object.value(QStringLiteral("pulseUntil")), ok);
            relay.failsafeAt = readTime(object.value(QStringLiteral("failsafeAt")), ok);
            relay.cycleUntil = readTime(object.value(QStringLiteral("cycleUntil")), ok);
            relay.leaseUntil = readTime(object.value(QStringLiteral("leaseUntil")), ok);
            if (version >= 2)
                readDeadlines(object, relay, ok);
            // One bad relay refuses the whole document, so a state is never restored in part. For
            // a slot this means that load() turns to the other one.
            if (!ok) {
                problem =
                    QStringLiteral("board \"%1\" relay %2 is malformed").arg(it.key()).arg(i + 1);
                return std::nullopt;
            }
        }
        boards.insert(it.key(), saved);
    }
    const QJsonValue recentValue = root.value(QStringLiteral("recent"));
    if (!recentValue.isUndefined() && !recentValue.isArray()) {
        problem = QStringLiteral("\"recent\" is not a list");
        return std::nullopt;
    }
    // The journal's decoder takes bytes, so each entry is turned back into compact JSON for it.
    // Entries are checked even when the caller passes no list for them.
    for (const QJsonValue& item : recentValue.toArray()) {
        QString why;
        const auto entry = HistoryJournal::decode(
            QJsonDocument(item.toObject()).toJson(QJsonDocument::Compact), why);
        if (!item.isObject() || !entry) {
            problem = QStringLiteral("a recent change is malformed: %1").arg(why);
            return std::nullopt;
        }
        if (recent)
            recent->append(*entry);
    }
    return boards;
}

std::array<QString, 2> StateStore::slotNames(const QString& fileName)
{
    return {fileName + QStringLiteral(".a"), fileName + QStringLiteral(".b")};
}

QByteArray StateStore::encodeSlot(quint64 sequence, const QByteArray& document)
{
    QByteArray bytes = SlotMagic;
    bytes += ' ' + QByteArray::number(SlotVersion) + ' ' + QByteArray::number(sequence) + ' ' +
             QByteArray::number(document.size()) + ' ' +
             QCryptographicHash::hash(document, QCryptographicHash::Sha256).toHex() + '\n';
    bytes += document;
    // Rounds up to whole blocks. With an 88-byte header line and a 1000-byte document, 1088
    // becomes 4096 and 3008 newlines are added; a size that is already a multiple of 4096 gets
    // none.
    const qint64 padded = (bytes.size() + SlotBlock - 1) / SlotBlock * SlotBlock;
    bytes.append(padded - bytes.size(), '\n');
    return bytes;
}

std::optional<StateStore::Slot> StateStore::decodeSlot(const QByteArray& data, QString& problem)
{
    // The header ends at the first newline. Its longest form, with a 20-digit sequence number and
    // a 7-digit length, is 109 bytes, well inside the limit.
    const qsizetype end = data.indexOf('\n');
    if (end < 0 || end > MaxHeaderBytes) {
        problem = QStringLiteral("no header line");
        return std::nullopt;
    }
    const QList<QByteArray> fields = data.first(end).split(' ');
    if (fields.size() != 5 || fields[0] != SlotMagic) {
        problem = QStringLiteral("not a state slot");
        return std::nullopt;
    }
    if (fields[1] != QByteArray::number(SlotVersion)) {
        problem = QStringLiteral("not a version %1 state slot").arg(SlotVersion);
        return std::nullopt;
    }
    if (!isDecimal(fields[2]) || !isDecimal(fields[3])) {
        problem = QStringLiteral("a malformed header line");
        return std::nullopt;
    }
    bool ok = false;
    Slot slot;
    slot.sequence = fields[2].toULongLong(&ok);
    const quint64 length = fields[3].toULongLong(&ok);
    if (!ok) {
        problem = QStringLiteral("a malformed header line");
        return std::nullopt;
    }
    // Checked before the length is used, so that the cast to qsizetype below cannot change its
    // value.
    if (length > quint64(MaxStateBytes)) {
        problem = QStringLiteral("larger than 4 MiB");
        return std::nullopt;
    }
    // More bytes than the length says are fine, since the padding follows the document; fewer mean
    // that its end is missing.
    if (quint64(data.size() - end - 1) < length) {
        problem = QStringLiteral("shorter than its header says (an interrupted save)");
        return std::nullopt;
    }
    const QByteArray document = data.sliced(end + 1, qsizetype(length));
    // The hash covers the document alone, without header or padding. It catches what the length
    // cannot: a slot of the right size that holds part of a new state and part of an old one.
    if (QCryptographicHash::hash(document, QCryptographicHash::Sha256).toHex() != fields[4]) {
        problem = QStringLiteral("the checksum does not match (an interrupted save)");
        return std::nullopt;
    }
    // A matching checksum proves only that the bytes are those that were hashed, so the document
    // still has to pass decode().
    auto boards = decode(document, problem, &slot.recent);
    if (!boards)
        return std::nullopt;
    slot.boards = std::move(*boards);
    return slot;
}

StateStore::Loaded StateStore::load()
{
    Loaded loaded;
    const std::array<QString, 2> names = slotNames(fileName_);
    const std::array<SlotFile, 2> files{readSlot(names[0]), readSlot(names[1])};
    QStringList unusable; // "name: problem" of each file that cannot be used
    for (int i = 0; i < 2; ++i) {
        // A slot that does not exist is not a problem, as on a first start.
        if (files[i].present && !files[i].slot)
            unusable << QStringLiteral("%1: %2").arg(names[i], files[i].problem);
    }
    // Files to move away if nothing can be read. While any state is usable they stay in place.
    QStringList aside{names[0], names[1]};
    if (const int newest = newestSlot(files); newest >= 0) {
        loaded.boards = files[newest].slot->boards;
        loaded.sequence = files[newest].slot->sequence;
        loaded.recent = files[newest].slot->recent;
        // After a crash, the slot being written is expected to be torn.
        if (!unusable.isEmpty())
            loaded.note = QStringLiteral("%1 not used; %2 holds the last saved state")
                              .arg(unusable.join(QStringLiteral("; ")), names[newest]);
        // The unusable slot is left where it is; a Writer surveying the same files picks it for
        // its next save and overwrites it.
        return loaded;
    }

    QFile file(fileName_);
    if (file.exists()) {
        // The single file an earlier version kept; the first save moves it into a slot.
        QString problem;
        if (!file.open(QIODevice::ReadOnly)) {
            problem = file.errorString();
        } else if (file.size() > MaxStateBytes) {
            problem = QStringLiteral("larger than 4 MiB");
        } else if (auto boards = decode(file.readAll(), problem)) {
            // `sequence` stays 0 here, since the single file carries none.
            loaded.boards = std::move(*boards);
            if (!unusable.isEmpty())
                loaded.note = QStringLiteral("%1 not used; %2 holds the last saved state")
                                  .arg(unusable.join(QStringLiteral("; ")), fileName_);
            return loaded;
        }
        // Closed before the rename below, which some systems refuse for an open file.
        file.close();
        unusable.prepend(QStringLiteral("%1: %2").arg(fileName_, problem));
        aside.prepend(fileName_);
    }
    // No file was there at all: an empty state without a problem.
    if (unusable.isEmpty())
        return loaded;
    // Kept for a person to look at; the service goes on with unknown states.
    loaded.problem = unusable.join(QStringLiteral("; "));
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmss"));
    QStringList keptAs;
    for (const QString& name : std::as_const(aside)) {
        const QString to = name + QStringLiteral(".corrupt-") + stamp;
        // Only a file that was really moved is listed. QFile::rename() does not overwrite, so an
        // earlier file kept under the same name survives.
        if (QFileInfo::exists(name) && QFile::rename(name, to))
            keptAs << to;
    }
    loaded.keptAsideAs = keptAs.join(QStringLiteral(", "));
    return loaded;
}

StateStore::Writer::Writer(QString fileName) : fileName_(std::move(fileName)) {}

// Runs once, before the first save, and sets where the writer goes on. With sequence 7 in the
// first slot and 8 in the second, `next_` is 0 and the next save writes 9 over the 7. With no
// valid slot it starts at sequence 1 in the first slot.
void StateStore::Writer::survey()
{
    const std::array<QString, 2> names = slotNames(fileName_);
    const std::array<SlotFile, 2> files{readSlot(names[0]), readSlot(names[1])};
    const int newest = newestSlot(files);
    sequence_ = newest < 0 ? 0 : files[newest].slot->sequence;
    next_ = newest == 0 ? 1 : 0;
    exists_ = {files[0].present, files[1].present};
    oldFile_ = QFileInfo(fileName_).isFile();
    surveyed_ = true;
}

bool StateStore::Writer::save(const QHash<QString, SavedRelays>& boards, QString& error,
                              const QList<HistoryEntry>& recent)
{
    if (!surveyed_)
        survey();
    const QString name = slotNames(fileName_)[next_];
    const QByteArray document = encoder_.encode(boards, recent);
    // The same limit decodeSlot() applies: a larger document could be written but never loaded
    // again. It is checked before the slot is touched.
    if (document.size() > MaxStateBytes) {
        error = cannotWrite(name, QStringLiteral("the state is larger than 4 MiB"));
        return false;
    }
    // On a failure nothing changes here: the other slot still holds the newest state, and this
    // one is written again next time.
    bool created = false;
    if (!writeSlot(name, encodeSlot(sequence_ + 1, document), created, error))
        return false;
    // `created` alone is not enough. If an earlier attempt created the file and then failed, the
    // file is no longer empty on the next try, but `exists_` is still false and the name is synced
    // after all.
    if ((created || !exists_[next_]) && !durable::syncName(name, error))
        return false;
    // From here on the save counts. The number and the turn move only after data and name are
    // synced, so a failed attempt is repeated on the same slot with the same sequence number.
    exists_[next_] = true;
    ++sequence_;
    next_ = 1 - next_;
    // The old file goes only after a slot is durable, as until then it may be the sole copy of the
    // state. The flag is cleared first, so this writer tries the removal just once, and a failure
    // does not fail the save.
    if (oldFile_) {
        oldFile_ = false;
        QString ignored; // a left-over old file is never read while a slot is valid
        if (QFile::remove(fileName_))
            (void)durable::syncName(fileName_, ignored);
    }
    return true;
}

bool StateStore::save(const QString& fileName, const QHash<QString, SavedRelays>& boards,
                      QString& error)
{
    // A new writer reads and decodes both slots on each call, so repeated saves are cheaper
    // through one Writer that is kept.
    Writer writer(fileName);
    return writer.save(boards, error);
}

} // namespace quenvor::service
