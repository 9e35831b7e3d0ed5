#pragma once

#include "RelayCommand.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <span>

namespace quenvor {

/// The families of relay boards the programs drive.
enum class BoardFamily { Standard, Lcus, ModbusRtu, Numato, Kmtronic, UsbHid };

/// How two boards of a type are told apart.
enum class BoardIdentity {
    None,       ///< only by the port they are on
    ReportedId, ///< the board reports an id of its own
    BusAddress, ///< an address on a shared bus
};

/// A serial line's framing; usb-hid boards have none.
struct BoardLine {
    std::uint32_t baud = 0;
    char parity = 'N'; ///< 'N', 'E' or 'O'
    int dataBits = 8;
    int stopBits = 1;
    friend bool operator==(const BoardLine&, const BoardLine&) = default;
};

/// What a board type is: data only; BoardFrames turns intents into its bytes.
struct BoardType {
    BoardFamily family = BoardFamily::Standard;
    const char* name = "";            ///< as written after `type =` and `--type`
    BoardLine line;                   ///< baud 0: not a serial line
    std::span<const int> relayCounts; ///< the counts a board of the type comes with
    int defaultRelays = 0;
    bool setsAll = false;         ///< has one frame that sets every relay on or off
    bool setsPattern = false;     ///< has one frame that sets every relay to its own state
    bool readsBack = false;       ///< can be asked for its relays' state
    bool answersCommands = false; ///< answers every command, which confirms it
    BoardIdentity identity = BoardIdentity::None;

    [[nodiscard]] bool serial() const { return line.baud != 0; }
    [[nodiscard]] bool allowsRelays(int count) const;
};

/// Every type, today's board first.
[[nodiscard]] std::span<const BoardType> boardTypes();
/// The type named `name`, or nullptr.
[[nodiscard]] const BoardType* findBoardType(QStringView name);
/// Today's board: 16 relays, "NN+//", 14400 8N1, never answers.
[[nodiscard]] const BoardType& standardBoardType();
/// The names of every type, for messages: "standard, lcus, ...".
[[nodiscard]] QString boardTypeNames();

/// What one answer said: the state of the relays it covers (bit 0 is relay 1), or why it says
/// nothing. A reason never comes with a state.
struct BoardReading {
    std::uint32_t covered = 0;
    std::uint32_t on = 0;
    QString reason;

    [[nodiscard]] bool ok() const { return reason.isEmpty(); }
    [[nodiscard]] static BoardReading refused(QString why) { return {0, 0, std::move(why)}; }
    friend bool operator==(const BoardReading&, const BoardReading&) = default;
};

/// The id a board reported, or why none could be read.
struct BoardId {
    QString id;
    QString reason;
    [[nodiscard]] bool ok() const { return reason.isEmpty(); }
};

static_assert(MaxRelays <= 32, "a mask holds every relay of a board");

/// A mask with the low `relays` bits set.
[[nodiscard]] constexpr std::uint32_t allRelaysMask(int relays)
{
    return relays >= 32 ? 0xFFFFFFFFu : (1u << relays) - 1;
}

/// One board's frames: its type, relay count and address turned into bytes, and its answers
/// turned into states. Pure: the line that carries the bytes is elsewhere.
class BoardFrames {
public:
    BoardFrames(const BoardType& type, int relays, int address)
        : type_(type), relays_(relays), address_(address)
    {
    }
    virtual ~BoardFrames() = default;
    BoardFrames(const BoardFrames&) = delete;
    BoardFrames& operator=(const BoardFrames&) = delete;

    [[nodiscard]] const BoardType& type() const { return type_; }
    [[nodiscard]] int relays() const { return relays_; }
    [[nodiscard]] int address() const { return address_; }

    /// The frame that switches relay `relay` (1 to relays()).
    [[nodiscard]] virtual QByteArray relay(int relay, bool on) const = 0;
    /// The frame that sets every relay to its bit of `mask`; empty when the type has none.
    [[nodiscard]] virtual QByteArray pattern(std::uint32_t mask) const;
    /// The frame that sets every relay on or off; empty when the type has none.
    [[nodiscard]] virtual QByteArray all(bool on) const;

    /// The requests that read the state, in order; empty when the board cannot be read.
    [[nodiscard]] virtual QList<QByteArray> readRequests() const { return {}; }
    /// What the answer to readRequests()[step] says.
    [[nodiscard]] virtual BoardReading parseRead(int step, QByteArrayView answer) const;
    /// Whether `answer` confirms `command`; empty when it does, else why not. Only for types
    /// that answer commands.
    [[nodiscard]] virtual QString checkAnswer(QByteArrayView command, QByteArrayView answer) const;

    /// The request for the board's own id; empty when it reports none.
    [[nodiscard]] virtual QByteArray idRequest() const { return {}; }
    /// The id in the answer to idRequest().
    [[nodiscard]] virtual BoardId parseId(QByteArrayView answer) const;

    /// For reasons: "the board at address 3", "the board".
    [[nodiscard]] QString who() const;

private:
    const BoardType& type_;
    int relays_;
    int address_;
};

/// The frames of a board of `type` with `relays` relays (0: the type's default) at `address`
/// (bus types only). Null, with `problem` set, when the type does not allow them.
[[nodiscard]] std::unique_ptr<BoardFrames> makeBoardFrames(const BoardType& type, int relays,
                                                           int address, QString* problem = nullptr);

/// Bytes as people read them in a reason: "a0 01 01 a2".
[[nodiscard]] QString hexBytes(QByteArrayView bytes);

} // namespace quenvor
