// The pdudaemon front's two parsers, fed what any client on the lab network may send: the input
// is one line of the TCP protocol, and the same bytes split at the first '?' as an HTTP path and
// query. Whatever comes, a request that is taken has a printable name of at most 64 bytes (or an
// alias), a delay of 0 to a day, and a command the protocol has (no status on a line); a line
// over the limit is never taken.
#include "PduRequest.h"

#include <cstdint>
#include <cstdlib>

using namespace quenvor::service;

namespace {

void check(const PduRequest& request)
{
    const QString& name = request.alias.isEmpty() ? request.hostname : request.alias;
    if (name.isEmpty() || name.size() > 64)
        std::abort();
    for (QChar c : name) {
        if (c.unicode() <= ' ' || c.unicode() > '~')
            std::abort();
    }
    if (request.delay && (*request.delay < 0 || *request.delay > PduRequest::MaxDelay))
        std::abort();
    if (request.port < 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));

    if (const auto line = parsePduLine(input)) {
        if (input.size() > PduRequest::MaxLineBytes || line->command == PduCommand::Status ||
            !line->alias.isEmpty())
            std::abort();
        check(*line);
    }
    const qsizetype mark = input.indexOf('?');
    if (const auto http =
            parsePduHttp(input.left(mark), mark < 0 ? QByteArray() : input.mid(mark + 1))) {
        if (!input.startsWith("/power/"))
            std::abort();
        check(*http);
    }
    return 0;
}
