/*
 * Fills in what the configuration left unset and parses durations: a missing type, relay count,
 * baud or parity comes from the board type, and a relay without a policy of its own takes the
 * board's.
 */
#include "BoardSettings.h"

#include <QRegularExpression>

namespace quenvor::service {

using namespace std::chrono_literals;

const BoardType& BoardSettings::boardType() const
{
    const BoardType* found = type.isEmpty() ? nullptr : findBoardType(type);
    return found ? *found : standardBoardType();
}

int BoardSettings::relayCount() const
{
    return relays > 0 ? relays : boardType().defaultRelays;
}

BoardLine BoardSettings::framing() const
{
    BoardLine line = boardType().line;
    line.baud = baud.value_or(line.baud);
    line.parity = parity.value_or(line.parity);
    return line;
}

const Interlock* BoardSettings::interlockOf(int relay) const
{
    // The first match is enough, as the configuration reader refuses a relay in two interlocks.
    for (const Interlock& interlock : interlocks) {
        if (interlock.relays.contains(relay))
            return &interlock;
    }
    return nullptr;
}

OnConnect BoardSettings::onConnectOf(int relay) const
{
    // Relays count from 1 and the array from 0, so relay 0 would index outside it.
    return relayOnConnect[relay - 1].value_or(onConnect);
}

const BoardSettings* EngineSettings::board(const QString& name) const
{
    for (const BoardSettings& settings : boards) {
        if (settings.name == name)
            return &settings;
    }
    return nullptr;
}

std::optional<std::chrono::milliseconds> parseDuration(const QString& text)
{
    // Nine digits at most keep even hours within 64 bits as milliseconds. "1500" has an empty unit
    // and stays 1500 ms; "2 h" gives 7,200,000 ms.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,9})\\s*(ms|s|m|h|)$"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 count = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    std::chrono::milliseconds value{count};
    if (unit == QLatin1String("s"))
        value = std::chrono::seconds(count);
    else if (unit == QLatin1String("m"))
        value = std::chrono::minutes(count);
    else if (unit == QLatin1String("h"))
        value = std::chrono::hours(count);
    // Beyond a week is a typing mistake, and keeps timer arithmetic far from overflow.
    if (value <= 0ms || value > std::chrono::hours(24 * 7))
        return std::nullopt;
    return value;
}

} // namespace quenvor::service
