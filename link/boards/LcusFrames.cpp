#include "BoardFamilies.h"

namespace quenvor::families {

namespace {

// CH340 boards: A0, the channel, 01 or 00, and the byte sum of the three. They never answer.
class LcusFrames final : public BoardFrames {
public:
    using BoardFrames::BoardFrames;

    QByteArray relay(int relay, bool on) const override
    {
        const auto channel = char(relay);
        const char op = on ? 1 : 0;
        const char sum = char((0xA0 + channel + op) & 0xFF);
        return QByteArray{"\xA0", 1} + channel + op + sum;
    }
};

} // namespace

std::unique_ptr<BoardFrames> lcus(const BoardType& type, int relays, int address)
{
    return std::make_unique<LcusFrames>(type, relays, address);
}

} // namespace quenvor::families
