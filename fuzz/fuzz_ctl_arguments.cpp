// quenvorctl's command line, as any user or script may type it: the words are the input split at
// NUL bytes. Whatever comes, the parser answers; a request to send is always one the board can
// carry out (relays 1 to 16, pulses and power cycles of 1 ms or more), and a refusal always says
// why; toggle never reaches a port. Each word is also read as a time, which is never negative
// nor more than a timer takes, and as a relay list, whose relays are 1 to 16.
#include "CtlArguments.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <limits>

using namespace quenvor;
using namespace quenvor::ctl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Bounded, as a real command line is.
    if (size > 4096)
        return 0;
    QStringList arguments{QStringLiteral("quenvorctl")};
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& word : input.split('\0'))
        arguments << QString::fromLocal8Bit(word);

    CtlArguments parser;
    const CtlRequest request = parser.Parse(arguments);
    switch (request.mode) {
    case CtlMode::Send:
        if (request.actions.empty() || request.port.isEmpty())
            std::abort();
        for (const CtlAction& action : request.actions) {
            const bool timed = action.kind == ActionKind::Pulse || action.kind == ActionKind::Cycle;
            if (action.kind == ActionKind::Toggle)
                std::abort();
            const bool needsRelay =
                action.kind == ActionKind::On || action.kind == ActionKind::Off || timed;
            if (needsRelay && (action.relay < FirstRelay || action.relay > LastRelay))
                std::abort();
            if (timed && action.hold.count() < 1)
                std::abort();
        }
        break;
    case CtlMode::BadUsage:
        if (request.error.isEmpty())
            std::abort();
        break;
    case CtlMode::List:
    case CtlMode::MakeToken:
    case CtlMode::Help:
    case CtlMode::Version:
        break;
    }
    for (const QString& word : arguments) {
        for (const auto bare : {std::optional<std::chrono::milliseconds>(),
                                std::optional(std::chrono::milliseconds(1000))}) {
            const auto time = ReadDuration(word, bare);
            if (time && (time->count() < 0 || time->count() > std::numeric_limits<int>::max()))
                std::abort();
        }
        std::vector<RelayNumber> relays;
        const QString problem = ReadRelays(word, relays);
        if (problem.isEmpty() == relays.empty())
            std::abort();
        for (const RelayNumber relay : relays) {
            if (relay < FirstRelay || relay > LastRelay)
                std::abort();
        }
    }
    return 0;
}
