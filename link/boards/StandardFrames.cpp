#include "BoardFamilies.h"
#include "RelayCommand.h"

namespace quenvor::families {

namespace {

// Today's board: the same bytes as RelayCommand(), which the panel sends.
class StandardFrames final : public BoardFrames {
public:
    using BoardFrames::BoardFrames;

    QByteArray relay(int relay, bool on) const override { return RelayCommand(relay, on); }
    QByteArray all(bool on) const override { return AllCommand(on); }
};

} // namespace

std::unique_ptr<BoardFrames> standard(const BoardType& type, int relays, int address)
{
    return std::make_unique<StandardFrames>(type, relays, address);
}

} // namespace quenvor::families
