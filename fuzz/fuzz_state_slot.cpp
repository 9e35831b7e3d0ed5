// Reads arbitrary bytes as a state slot file, and as the document alone (which a random slot
// seldom reaches past its checksum): refused with a reason, or taken with a state that saves back
// to the same state.
#include "StateStore.h"

#include <cstdio>
#include <cstdlib>

using namespace quenvor::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QString problem;
    if (const auto boards = StateStore::decode(bytes, problem)) {
        const QByteArray document = StateStore::encode(*boards);
        const auto again = StateStore::decode(document, problem);
        if (!again || StateStore::encode(*again) != document) {
            std::fprintf(stderr, "a document that does not read back as saved\n");
            std::abort();
        }
    } else if (problem.isEmpty()) {
        std::fprintf(stderr, "a document refused without a reason\n");
        std::abort();
    }
    problem.clear();
    const auto slot = StateStore::decodeSlot(bytes, problem);
    if (!slot) {
        if (problem.isEmpty()) {
            std::fprintf(stderr, "a slot refused without a reason\n");
            std::abort();
        }
        return 0;
    }
    const QByteArray again =
        StateStore::encodeSlot(slot->sequence, StateStore::encode(slot->boards));
    const auto reread = StateStore::decodeSlot(again, problem);
    if (!reread || reread->sequence != slot->sequence ||
        StateStore::encode(reread->boards) != StateStore::encode(slot->boards)) {
        std::fprintf(stderr, "a slot that does not read back as saved\n");
        std::abort();
    }
    return 0;
}
