// A board's answers, any bytes at all, read by the type named in QUENVOR_FUZZ_BOARD_TYPE: every
// answer gives a state of relays the board has, or a reason and no state.
#include "BoardType.h"

#include <cstdio>
#include <cstdlib>

using namespace quenvor;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const BoardType* type = findBoardType(QStringLiteral(QUENVOR_FUZZ_BOARD_TYPE));
    if (!type)
        fail("no such type");
    // The first byte picks the board's size and the question; the rest is the answer.
    const int relays = type->relayCounts[data[0] % type->relayCounts.size()];
    const int address = type->identity == BoardIdentity::BusAddress ? 1 + data[0] % 3 : 0;
    const auto frames = makeBoardFrames(*type, relays, address);
    if (!frames)
        fail("a size the type allows was refused");
    const QByteArrayView answer(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const QList<QByteArray> questions = frames->readRequests();
    const int step = questions.isEmpty() ? 0 : (data[0] / 3) % questions.size();
    const BoardReading reading = frames->parseRead(step, answer);
    if (reading.ok()) {
        if (reading.covered == 0 || (reading.covered & ~allRelaysMask(relays)) != 0)
            fail("a state for relays the board does not have, or for none");
        if ((reading.on & ~reading.covered) != 0)
            fail("a relay on that the answer does not cover");
    } else if (reading.covered != 0 || reading.on != 0) {
        fail("a state that comes with a reason");
    }

    if (type->answersCommands) {
        const QByteArray command = (data[0] & 0x80)
                                       ? frames->all(data[0] & 1)
                                       : frames->relay(1 + data[0] % relays, data[0] & 1);
        (void)frames->checkAnswer(command, answer);
    }
    if (!frames->idRequest().isEmpty()) {
        const BoardId id = frames->parseId(answer);
        if (id.ok() == id.id.isEmpty())
            fail("an id with a reason, or neither");
    }
    return 0;
}
