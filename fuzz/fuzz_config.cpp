// Reads arbitrary text as quenvord's configuration: it is taken whole or refused with a line
// inside the text, never anything else.
#include "Config.h"

#include <cstdio>
#include <cstdlib>

using namespace quenvor::service;

// Both outcomes are valid and return 0; only a result that breaks the parser's promises aborts,
// which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const ConfigResult result =
        parseConfig(text, QStringLiteral("/nonexistent/quenvord.conf"), ConfigDefaults{});
    if (const auto* error = std::get_if<ConfigError>(&result)) {
        // Lines run up to the newline count plus one, so "a\nb" allows up to 2; 0 is accepted as
        // well. The problem text must not be empty.
        if (error->line < 0 || error->line > text.count('\n') + 1 || error->problem.isEmpty()) {
            std::fprintf(stderr, "an error outside the text: line %d\n", error->line);
            std::abort();
        }
        return 0;
    }
    const Config& config = std::get<Config>(result);
    if (config.boards.isEmpty() || config.http.listen.isEmpty()) {
        std::fprintf(stderr, "a configuration taken without a board or an address\n");
        std::abort();
    }
    // The section is optional, so its fields are checked only when it is present.
    if (config.mqtt && (config.mqtt->broker.host.isEmpty() || config.mqtt->serviceId.isEmpty() ||
                        !IsTopicBase(config.mqtt->topic))) {
        std::fprintf(stderr, "an [mqtt] section taken with no broker, id or topic\n");
        std::abort();
    }
    return 0;
}
