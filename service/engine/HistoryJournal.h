#pragma once

#include "Types.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class QFile;

namespace quenvor::service {

/// The history beside a state file ("NAME.history"): one JSON line per change. A save appends
/// its entries and writes those the journal has not synced yet into the state as well, so that
/// one sync (the state's) makes a change durable; the journal is synced now and then, and what
/// a crash took from it is taken back from the state at the next start. It is rewritten to its
/// newest entries once it holds twice its bound.
class HistoryJournal {
public:
    [[nodiscard]] static QString fileName(const QString& stateFile);

    struct Loaded {
        QList<HistoryEntry> entries; ///< the newest `limit`, oldest first
        QString problem;             ///< lines that could not be read, or the file; for the log
    };
    /// A torn last line (a save cut short) is dropped without a word; other lines that cannot
    /// be read are skipped and counted in `problem`. Of a very large file only the end is read.
    [[nodiscard]] static Loaded load(const QString& stateFile, int limit);
    /// Adds to `loaded` the entries saved with the state (`recent`) that the journal lacks,
    /// in the order of their ids, and returns them: they are to be written again.
    static QList<HistoryEntry> recover(Loaded& loaded, const QList<HistoryEntry>& recent,
                                       int limit);

    /// One entry as one line, with its newline.
    [[nodiscard]] static QByteArray encode(const HistoryEntry& entry);
    /// One line (without its newline); empty with `problem` set when it is not an entry.
    [[nodiscard]] static std::optional<HistoryEntry> decode(QByteArrayView line, QString& problem);

    /// Appends on the saver's thread; one writer per file.
    class Writer {
    public:
        explicit Writer(QString stateFile);
        /// Appends, and syncs unless told not to; on failure the file is as it was before the
        /// call.
        [[nodiscard]] bool append(const QList<HistoryEntry>& entries, int limit, QString& error,
                                  bool sync = true);
        /// Syncs what was appended without a sync.
        [[nodiscard]] bool sync(QString& error);
        /// Whether everything appended is on the disk.
        [[nodiscard]] bool synced() const { return !unsynced_; }

    private:
        /// Counts the lines and cuts a torn last line left by a crash.
        [[nodiscard]] bool survey(QFile& file, QString& error);
        /// Rewrites the file to its newest `limit` lines.
        [[nodiscard]] bool compact(QFile& file, int limit, QString& error);

        QString fileName_;
        qint64 lines_ = -1;  ///< in the file; -1 until counted
        qint64 size_ = -1;   ///< of the file's whole lines, as last written
        bool named_ = false; ///< the file's name is known to be on the disk
        bool compactionFailing_ = false;
        bool unsynced_ = false; ///< appended without a sync since the last one
    };
};

} // namespace quenvor::service
