// Reads arbitrary bytes as one history line, and as a whole journal left by a crash: a line is
// refused with a reason or taken as an entry that saves back to the same entry; a journal loads
// whatever it holds, and the next entry appended to it is read back as its newest.
#include "HistoryJournal.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

using namespace quenvor::service;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void checkRoundTrip(const HistoryEntry& entry)
{
    const QByteArray line = HistoryJournal::encode(entry);
    if (!line.endsWith('\n') || line.count('\n') != 1)
        fail("an entry that is not one line");
    QString problem;
    const auto again = HistoryJournal::decode(line.chopped(1), problem);
    if (!again || !(*again == entry) || HistoryJournal::encode(*again) != line)
        fail("an entry that does not read back as saved");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QString problem;
    if (const auto entry = HistoryJournal::decode(bytes, problem))
        checkRoundTrip(*entry);
    else if (problem.isEmpty())
        fail("a line refused without a reason");

    static QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state.json"));
    {
        QFile file(HistoryJournal::fileName(state));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size())
            fail("cannot write the journal to read");
    }
    constexpr int Limit = 20;
    const HistoryJournal::Loaded loaded = HistoryJournal::load(state, Limit);
    if (loaded.entries.size() > Limit)
        fail("more entries loaded than asked for");
    for (const HistoryEntry& entry : loaded.entries)
        checkRoundTrip(entry);

    HistoryEntry next;
    next.time = QDateTime(QDate(2026, 12, 16), QTime(4, 0), Qt::UTC);
    next.board = QStringLiteral("bench");
    next.relay = 16;
    next.to = true;
    QString error;
    if (!HistoryJournal::Writer(state).append({next}, Limit, error))
        fail(qPrintable(error));
    const HistoryJournal::Loaded after = HistoryJournal::load(state, Limit);
    if (after.entries.isEmpty() || !(after.entries.constLast() == next))
        fail("an appended entry that is not read back as the newest");
    return 0;
}
