#include "StateSaver.h"

#include <QLoggingCategory>

#include <algorithm>

namespace quenvor::service {

namespace {

Q_LOGGING_CATEGORY(lcSaver, "quenvord.saver", QtInfoMsg)

// The journal keeps only the newest `limit` entries; older ones waiting would never be read.
void keepNewest(QList<HistoryEntry>& entries, int limit)
{
    if (entries.size() > std::max(limit, 0))
        entries.remove(0, entries.size() - std::max(limit, 0));
}

// How many entries the state carries for the journal before the journal is synced: a sync
// every so many changes instead of one with each.
constexpr qsizetype JournalSyncEvery = 16;

void syncJournal(HistoryJournal::Writer& journal, QList<HistoryEntry>& unsynced, QString& error)
{
    if (journal.sync(error))
        unsynced.clear();
}

} // namespace

StateSaver::StateSaver(std::chrono::milliseconds retryPause, QObject* parent)
    : QObject(parent), retryPause_(retryPause), thread_([this] { run(); })
{
    // A signal without arguments rather than a posted functor: nothing the thread allocates
    // is read on this side.
    connect(this, &StateSaver::saveEnded, this, &StateSaver::report, Qt::QueuedConnection);
}

StateSaver::~StateSaver()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void StateSaver::submit(quint64 sequence, const QString& fileName, const Snapshot& boards,
                        const QList<HistoryEntry>& added, int historyLimit)
{
    {
        const std::lock_guard lock(mutex_);
        // The snapshot replaced is covered by this one; its entries are not.
        QList<HistoryEntry> entries = waiting_ ? std::move(waiting_->added) : QList<HistoryEntry>();
        entries += added;
        keepNewest(entries, historyLimit);
        waiting_ = Job{sequence, fileName, boards, std::move(entries), historyLimit};
    }
    work_.notify_one();
}

void StateSaver::flush()
{
    {
        std::unique_lock lock(mutex_);
        const auto done = [this] { return !waiting_ && !busy_; };
        idle_.wait(lock, done);
        if (retry_) {
            waiting_ = std::move(retry_);
            retry_.reset();
            work_.notify_one();
            idle_.wait(lock, done);
        }
    }
    report();
}

void StateSaver::run()
{
    // Which slot to write next, and the journal's length, for the file saved last; touched on
    // this thread only.
    std::optional<StateStore::Writer> writer;
    std::optional<HistoryJournal::Writer> journal;
    QList<HistoryEntry> unsynced;     // in the journal, not synced there yet
    QList<HistoryEntry> unjournalled; // the journal failed them; carried in the state
    std::unique_lock lock(mutex_);
    const auto asked = [this] { return waiting_.has_value() || stopping_; };
    for (;;) {
        if (retry_ && !asked()) {
            // Nothing newer came: the failed snapshot is tried again after a pause.
            if (!work_.wait_for(lock, retryPause_, asked)) {
                waiting_ = std::move(retry_);
                retry_.reset();
            }
        } else {
            work_.wait(lock, asked);
        }
        if (!waiting_) {
            // Stopping, and nothing left to write: the journal is made whole on its own.
            if (journal) {
                QString ignored;
                syncJournal(*journal, unsynced, ignored);
            }
            return;
        }
        Job job = std::move(*waiting_);
        waiting_.reset();
        if (retry_) {
            // This snapshot holds every change the failed one held, but not the entries that
            // did not reach the journal.
            job.added = std::move(retry_->added) + job.added;
            keepNewest(job.added, job.historyLimit);
            retry_.reset();
        }
        busy_ = true;
        lock.unlock();
        QString error;
        if (!writer || writer->fileName() != job.fileName) {
            // What the old journal has not synced is only in the old file's state.
            if (journal)
                syncJournal(*journal, unsynced, error);
            writer.emplace(job.fileName);
            journal.emplace(job.fileName);
        }
        // The entries go to the journal unsynced, and with every entry it has not synced into
        // the state: the state's one sync makes them durable. The journal is synced now and
        // then, which lets the state drop them.
        QList<HistoryEntry> entries = std::move(unjournalled) + std::move(job.added);
        keepNewest(entries, job.historyLimit);
        unjournalled.clear();
        job.added.clear(); // from here on held here; a retry must not write them twice
        QString journalError;
        qint64 lost = 0;
        if (journal->append(entries, job.historyLimit, journalError, false)) {
            unsynced += entries;
            keepNewest(unsynced, job.historyLimit);
            if (journal->synced())
                unsynced.clear(); // a rewrite of the journal synced it whole
        } else {
            // The change itself must not wait for its history: a restart would undo it.
            lost = std::max<qsizetype>(0, entries.size() - CarriedWhileJournalFails);
            keepNewest(entries, int(CarriedWhileJournalFails));
            unjournalled = std::move(entries);
        }
        bool ok = writer->save(job.boards, error, unsynced + unjournalled);
        if (ok && unsynced.size() >= JournalSyncEvery) {
            QString ignored; // still in the state, and synced again with the next save
            syncJournal(*journal, unsynced, ignored);
        }
        ++writes_;
        lock.lock();
        busy_ = false;
        historyError_ = journalError;
        historyLost_ += lost;
        if (ok) {
            savedUpTo_ = job.sequence;
        } else {
            failedUpTo_ = job.sequence;
            error_ = std::move(error);
            retry_ = std::move(job);
        }
        // One report waits at a time; it reads the newest figures when it runs.
        if (!reportPosted_) {
            reportPosted_ = true;
            emit saveEnded();
        }
        idle_.notify_all();
    }
}

void StateSaver::report()
{
    quint64 savedUpTo = 0;
    quint64 failedUpTo = 0;
    QString error;
    QString historyError;
    qint64 historyLost = 0;
    {
        const std::lock_guard lock(mutex_);
        reportPosted_ = false;
        savedUpTo = savedUpTo_;
        failedUpTo = failedUpTo_;
        // Taken rather than shared, so that the thread never drops a string this one holds.
        error = std::exchange(error_, QString());
        historyError = historyError_;
        historyError.detach();
        if (historyError.isEmpty())
            historyLost = std::exchange(historyLost_, 0);
    }
    // Once per streak: a full disk would otherwise fill the log with the same line.
    if (!historyError.isEmpty() && !historyReportedFailing_) {
        historyReportedFailing_ = true;
        qCWarning(lcSaver).noquote()
            << QStringLiteral("the history cannot be written; changes are saved all the same, "
                              "and the newest %1 entries wait in the state for it: %2")
                   .arg(CarriedWhileJournalFails)
                   .arg(historyError);
        emit historyFailed(historyError);
    } else if (historyError.isEmpty() && (historyReportedFailing_ || historyLost > 0)) {
        historyReportedFailing_ = false;
        if (historyLost > 0)
            qCWarning(lcSaver).noquote()
                << QStringLiteral("the history is written again; %1 entries could not be kept")
                       .arg(historyLost);
        else
            qCInfo(lcSaver) << "the history is written again";
        emit historyWritten(historyLost);
    }
    if (savedUpTo > reportedSaved_) {
        reportedSaved_ = savedUpTo;
        emit saved(savedUpTo);
    }
    // A failure that a later save has already covered is no longer one.
    if (failedUpTo > reportedFailed_ && failedUpTo > reportedSaved_) {
        reportedFailed_ = failedUpTo;
        emit failed(failedUpTo, error);
    }
}

} // namespace quenvor::service
