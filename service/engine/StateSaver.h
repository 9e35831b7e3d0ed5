#pragma once

#include "HistoryJournal.h"
#include "StateStore.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quenvor::service {

/// Saves the state on a thread of its own, so that the event loop never waits for the disk.
/// Group commit: while one save runs, newer snapshots replace the one waiting, and the next save
/// writes only the newest; the history entries of every snapshot replaced are kept for it. Each
/// snapshot carries a rising sequence number; what was made durable (or failed) is reported back
/// on the thread that owns this object. A journal that cannot be written does not stop the
/// state: its newest entries are carried in the state until the journal takes them again.
class StateSaver final : public QObject {
    Q_OBJECT
public:
    using Snapshot = QHash<QString, SavedRelays>;

    /// A failed save with nothing newer to write is tried again after `retryPause`.
    explicit StateSaver(std::chrono::milliseconds retryPause = std::chrono::seconds(5),
                        QObject* parent = nullptr);
    /// Writes whatever still waits, then ends the thread.
    ~StateSaver() override;

    /// Hands over the state as of change `sequence` (higher than any before), with the history
    /// entries added since the last submit: they are appended to the journal beside the state
    /// (bounded to `historyLimit`) before the state itself is written.
    void submit(quint64 sequence, const QString& fileName, const Snapshot& boards,
                const QList<HistoryEntry>& added = {}, int historyLimit = 0);
    /// Blocks until everything handed over has been written or has failed (a failure waiting
    /// for its retry is tried once more now), then reports it at once. For a clean stop.
    void flush();
    /// How many times the file was written (or tried), for a look at the grouping.
    [[nodiscard]] quint64 writes() const { return writes_; }

    /// At most this many history entries are carried in the state while the journal fails; the
    /// older ones are lost, and counted when the journal works again.
    static constexpr qsizetype CarriedWhileJournalFails = 256;

signals:
    /// Every change up to `upTo` is on the disk.
    void saved(quint64 upTo);
    /// The changes after the last saved() and up to `upTo` are not on the disk.
    void failed(quint64 upTo, const QString& error);
    /// The history journal cannot be written (said once, until it can be again); the state is
    /// saved all the same.
    void historyFailed(const QString& error);
    /// The journal is written again; `lost` entries that waited for it were dropped meanwhile.
    void historyWritten(qint64 lost);
    /// From the saver's thread: a save ended; queued to the owner's thread, which reports it.
    void saveEnded();

private:
    struct Job {
        quint64 sequence = 0;
        QString fileName;
        Snapshot boards;
        QList<HistoryEntry> added; ///< not yet in the journal, oldest first
        int historyLimit = 0;
    };

    void run();
    /// On the owner's thread: emits what the worker finished since the last report.
    void report();

    const std::chrono::milliseconds retryPause_;
    std::atomic<quint64> writes_ = 0;
    std::mutex mutex_;
    std::condition_variable work_; ///< the worker waits on it for a job or the stop
    std::condition_variable idle_; ///< flush() waits on it for the worker
    std::optional<Job> waiting_;   ///< the newest snapshot not yet being written
    std::optional<Job> retry_;     ///< the newest snapshot that failed, until something newer
    bool busy_ = false;
    bool stopping_ = false;
    bool reportPosted_ = false;
    quint64 savedUpTo_ = 0;
    quint64 failedUpTo_ = 0;
    QString error_;
    QString historyError_; ///< the journal's failure; empty while it is written
    qint64 historyLost_ = 0;

    // Touched on the owner's thread only.
    quint64 reportedSaved_ = 0;
    quint64 reportedFailed_ = 0;
    bool historyReportedFailing_ = false;

    std::thread thread_; ///< last, so that it starts after everything it uses exists
};

} // namespace quenvor::service
