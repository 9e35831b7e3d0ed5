#pragma once

#include "Types.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quenvor::service {

/// {"relay":5,"label":"Pump","on":true,"known":true,"since":"…","source":"http","change":{…},
///  "pulseUntil":null,"failsafeAt":null,"cycleUntil":null,"leaseUntil":null,"inverted":false};
/// "change" is the last change as historyJson() gives it, or null.
[[nodiscard]] QJsonObject relayJson(const RelayView& relay);
/// {"name":…,"port":…,"link":"open","reason":"","pulseDefault":500,"cycleDefault":2000,
///  "mqtt":{"state":"connected","reason":""},
///  "interlocks":[{"name":"blind","relays":[3,4],"gapMs":0}],"allOnAllowed":false,"relays":[…]}.
[[nodiscard]] QJsonObject boardJson(const BoardView& board);
[[nodiscard]] QJsonArray boardsJson(const QList<BoardView>& boards);
/// {"time":"…","relay":5,"from":false,"to":true,"source":"http","who":"panel",
///  "client":"127.0.0.1"}; "from" is null when the state before was unknown.
[[nodiscard]] QJsonObject historyJson(const HistoryEntry& entry);
/// ISO 8601 in UTC with milliseconds, "2026-12-15T08:00:00.123Z".
[[nodiscard]] QString timeText(const QDateTime& time);

} // namespace quenvor::service
