#pragma once

#include "Types.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quenvor::service {

/// {"relay":5,"label":"Pump","on":true,"known":true,"since":"…","source":"http",
///  "pulseUntil":null,"failsafeAt":null,"cycleUntil":null,"leaseUntil":null,"inverted":false}
[[nodiscard]] QJsonObject relayJson(const RelayView& relay);
/// {"name":…,"port":…,"link":"open","reason":"","pulseDefault":500,"cycleDefault":2000,
///  "mqtt":{"state":"connected","reason":""},"relays":[…]}.
[[nodiscard]] QJsonObject boardJson(const BoardView& board);
[[nodiscard]] QJsonArray boardsJson(const QList<BoardView>& boards);
/// {"time":"…","relay":5,"from":false,"to":true,"source":"http","who":"panel",
///  "client":"127.0.0.1"}; "from" is null when the state before was unknown.
[[nodiscard]] QJsonObject historyJson(const HistoryEntry& entry);
/// ISO 8601 in UTC with milliseconds, "2026-12-15T08:00:00.123Z".
[[nodiscard]] QString timeText(const QDateTime& time);

} // namespace quenvor::service
