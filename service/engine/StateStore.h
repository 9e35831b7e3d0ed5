#pragma once

#include "Types.h"

#include <QHash>
#include <QString>

#include <array>
#include <chrono>
#include <optional>

namespace quenvor::service {

/// One relay as saved: what is shown of it, and what a restart needs to end its deadlines.
struct SavedRelay : RelayView {
    SavedRelay() = default;
    SavedRelay(const RelayView& view) : RelayView(view) {} // NOLINT: a view saves as it is

    /// The running power cycle's length when it was set: after a reboot, what is left of it is
    /// read from the wall clock, which may have stepped, so it is never taken longer than this.
    std::optional<std::chrono::milliseconds> cycleLength;
    /// The boot whose clock `cycleDue` and `failsafeDue` count on (empty: none).
    QByteArray boot;
    std::optional<std::chrono::microseconds> cycleDue;    ///< on the boot's clock
    std::optional<std::chrono::microseconds> failsafeDue; ///< on the boot's clock
    /// A state recorded but not yet sent to the board.
    std::optional<bool> owed;
};

/// The saved relays of one board: 1 to `count` are its own.
struct SavedRelays : std::array<SavedRelay, MaxRelays> {
    int count = RelayCount;

    // Walking the relays covers the board's own only.
    [[nodiscard]] std::size_t size() const { return std::size_t(count); }
    [[nodiscard]] auto end() { return begin() + count; }
    [[nodiscard]] auto end() const { return begin() + count; }
    [[nodiscard]] auto cend() const { return cbegin() + count; }
};

/// The state named by one file name, kept in two slot files beside it ("NAME.a" and "NAME.b")
/// that are overwritten in turn. Each slot is a header line (sequence number, length and
/// SHA-256 of the document) and the JSON document; a save overwrites the slot that does not hold
/// the newest state and syncs its data, so a torn save leaves the other slot intact.
class StateStore {
public:
    static constexpr int Version = 2;     ///< of the JSON document (1 is still read)
    static constexpr int SlotVersion = 1; ///< of the slot's header line

    explicit StateStore(QString fileName);

    struct Loaded {
        QHash<QString, SavedRelays> boards;
        quint64 sequence = 0; ///< of the slot used; 0 for none
        QString problem;      ///< non-empty when the state could not be used
        QString keptAsideAs;  ///< where the unusable files were moved
        QString note;         ///< something worth a log line that did not stop the load
        /// History entries saved with the state that the journal may not hold yet.
        QList<HistoryEntry> recent;
    };

    /// Reads the newer valid slot. With no slot, a plain document at the file name itself (the
    /// older single-file form) is read. Nothing is an empty state; unusable files are moved
    /// aside and reported, and the state starts empty.
    [[nodiscard]] Loaded load();
    [[nodiscard]] QString fileName() const { return fileName_; }

    /// The two slot files of the state named `fileName`.
    [[nodiscard]] static std::array<QString, 2> slotNames(const QString& fileName);

    /// Writes the document, remembering each relay's text so that a save re-writes only what
    /// changed since the last: with many boards, one change no longer costs every board's text.
    class Encoder {
    public:
        [[nodiscard]] QByteArray encode(const QHash<QString, SavedRelays>& boards,
                                        const QList<HistoryEntry>& recent = {});

    private:
        struct Board {
            QByteArray name; ///< as a JSON string
            SavedRelays relays{};
            std::array<QByteArray, MaxRelays> text;
        };
        QHash<QString, Board> cache_;
        QHash<quint64, QByteArray> recentText_; ///< history entries by id, as written last
    };

    /// Saves one state in turn into its slots. It remembers which slot to write next, so one
    /// writer should be the only one writing its file name; it belongs to the saver's thread.
    class Writer {
    public:
        explicit Writer(QString fileName);
        [[nodiscard]] QString fileName() const { return fileName_; }
        /// Writes these boards (and the history entries not yet synced in the journal) over
        /// the older slot and syncs them; false with `error` set when it cannot, and then the
        /// newest state saved before is still there.
        [[nodiscard]] bool save(const QHash<QString, SavedRelays>& boards, QString& error,
                                const QList<HistoryEntry>& recent = {});

    private:
        void survey();

        QString fileName_;
        bool surveyed_ = false;
        int next_ = 0;         ///< the slot to write next
        quint64 sequence_ = 0; ///< of the newest valid slot
        std::array<bool, 2> exists_{};
        bool oldFile_ = false; ///< a single-file state to remove once a slot holds the state
        Encoder encoder_;
    };

    /// One save with a fresh writer (which reads the slots' headers first).
    [[nodiscard]] static bool save(const QString& fileName,
                                   const QHash<QString, SavedRelays>& boards, QString& error);

    /// The document, as saved (for tests and the fuzzer).
    [[nodiscard]] static QByteArray encode(const QHash<QString, SavedRelays>& boards,
                                           const QList<HistoryEntry>& recent = {});
    /// Reads a document; an empty optional with `problem` set when it is not one of ours.
    /// `recent`, when given, gets the history entries saved with it.
    [[nodiscard]] static std::optional<QHash<QString, SavedRelays>>
    decode(const QByteArray& data, QString& problem, QList<HistoryEntry>* recent = nullptr);

    struct Slot {
        quint64 sequence = 0;
        QHash<QString, SavedRelays> boards;
        QList<HistoryEntry> recent;
    };
    /// A slot file's bytes: the header line, the document, and padding to a whole block so that
    /// the file's size seldom changes.
    [[nodiscard]] static QByteArray encodeSlot(quint64 sequence, const QByteArray& document);
    /// Reads a slot file's bytes; an empty optional with `problem` set unless the header, the
    /// length, the hash and the document are all right.
    [[nodiscard]] static std::optional<Slot> decodeSlot(const QByteArray& data, QString& problem);

private:
    QString fileName_;
};

} // namespace quenvor::service
