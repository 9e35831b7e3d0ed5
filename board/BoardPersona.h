#pragma once

#include "BoardType.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace quenvor {

/// What the board did with the bytes it took.
struct BoardTurn {
    QByteArray reply;     ///< sent back on the line
    QStringList commands; ///< what it understood, for the display: "relay 3 on"
    QStringList warnings; ///< what it could not use
};

/// The board's end of one board type: takes the bytes a program sends, switches its relays and
/// answers as a board of the type does. Today's board is not one: it is FrameDecoder's.
class BoardPersona {
public:
    virtual ~BoardPersona() = default;

    /// Takes bytes as they come; a frame may be split over calls.
    [[nodiscard]] virtual BoardTurn take(QByteArrayView bytes) = 0;
    /// The addresses of the boards on the line (bus types), or {0}.
    [[nodiscard]] virtual QList<int> addresses() const { return {0}; }
    /// The relays' state of the board at `address`, bit 0 for relay 1.
    [[nodiscard]] virtual std::uint32_t state(int address) const = 0;
    /// Switches a relay as its button at the board (or a power loss) does; false when there is
    /// no such board.
    virtual bool press(int address, int relay, bool on) = 0;
    /// Makes the board at `address` (bus types) stop answering, or answer again, while the others
    /// on the line go on; false when there is no such board.
    virtual bool silence(int address, bool silent)
    {
        (void)address;
        (void)silent;
        return false;
    }

    [[nodiscard]] int relays() const { return relays_; }
    [[nodiscard]] const BoardType& type() const { return type_; }
    /// The id it reports, for types that report one.
    [[nodiscard]] const QByteArray& id() const { return id_; }
    void setId(QByteArray id) { id_ = std::move(id); }

protected:
    BoardPersona(const BoardType& type, int relays) : type_(type), relays_(relays) {}

private:
    const BoardType& type_;
    int relays_;
    QByteArray id_ = "00001234";
};

/// The board's end of `type` with `relays` relays at `addresses` (bus types: one board each,
/// sharing the line). Null, with `problem` set, for today's board or what the type does not allow.
[[nodiscard]] std::unique_ptr<BoardPersona>
makeBoardPersona(const BoardType& type, int relays, const QList<int>& addresses, QString& problem);

} // namespace quenvor
