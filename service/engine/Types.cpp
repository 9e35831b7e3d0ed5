/*
 * Turns sources and link states into their text names, and source names back into values; both
 * directions for Source read one table, so each listed value's name reads back as the same value.
 */
#include "Types.h"

namespace quenvor::service {

namespace {

// The size is written out, so a new row needs the 9 raised with it.
constexpr std::array<std::pair<Source, const char*>, 9> SourceNames{{
    {Source::Http, "http"},
    {Source::Cli, "cli"},
    {Source::Mqtt, "mqtt"},
    {Source::Web, "web"},
    {Source::Timer, "timer"},
    {Source::Policy, "policy"},
    {Source::Lease, "lease"},
    {Source::Pdu, "pdu"},
    {Source::Board, "board"},
}};

} // namespace

QString sourceName(Source source)
{
    for (const auto& [value, name] : SourceNames) {
        if (value == source)
            return QString::fromLatin1(name);
    }
    return {};
}

std::optional<Source> sourceFromName(const QString& name)
{
    // The match is exact and case-sensitive: "http" gives Source::Http, "HTTP" gives nothing.
    for (const auto& [value, text] : SourceNames) {
        if (name == QLatin1String(text))
            return value;
    }
    return std::nullopt;
}

QString linkStateName(LinkState state)
{
    switch (state) {
    case LinkState::Open:
        return QStringLiteral("open");
    case LinkState::Lost:
        return QStringLiteral("lost");
    case LinkState::Failed:
        return QStringLiteral("failed");
    }
    return {};
}

} // namespace quenvor::service
