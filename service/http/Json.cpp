/*
 * Turns board, relay and history data into Qt JSON values. The calls nest: boardsJson runs
 * boardJson for each board, that runs relayJson for each relay, and that runs historyJson for the
 * relay's last change, if there is one. Nothing is kept between calls, so they can come in any
 * order. A value that is not there becomes null instead of dropping its key, so a reader finds the
 * same keys whatever the state.
 */
#include "Json.h"

namespace quenvor::service {

QString timeText(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

namespace {

// An unset time and a set but invalid one both become null; the order of the test matters, as an
// empty optional must not be dereferenced.
QJsonValue optionalTime(const std::optional<QDateTime>& time)
{
    return time && time->isValid() ? QJsonValue(timeText(*time)) : QJsonValue::Null;
}

// {"state":"connected","reason":""}; null when there is no broker.
QJsonValue adapterJson(const AdapterStatus& status)
{
    // The state alone decides: with an empty state, a reason is not reported either.
    if (status.state.isEmpty())
        return QJsonValue::Null;
    return QJsonObject{{QStringLiteral("state"), status.state},
                       {QStringLiteral("reason"), status.reason}};
}

} // namespace

QJsonObject relayJson(const RelayView& relay)
{
    // A relay whose state is unknown reports "on" as false, so "on" means something only while
    // "known" is true.
    return QJsonObject{
        {QStringLiteral("relay"), relay.relay},
        {QStringLiteral("label"), relay.label},
        {QStringLiteral("on"), relay.known && relay.on},
        {QStringLiteral("known"), relay.known},
        {QStringLiteral("since"),
         relay.since.isValid() ? QJsonValue(timeText(relay.since)) : QJsonValue::Null},
        {QStringLiteral("source"),
         relay.source ? QJsonValue(sourceName(*relay.source)) : QJsonValue::Null},
        {QStringLiteral("change"),
         relay.change ? QJsonValue(historyJson(*relay.change)) : QJsonValue::Null},
        {QStringLiteral("pulseUntil"), optionalTime(relay.pulseUntil)},
        {QStringLiteral("failsafeAt"), optionalTime(relay.failsafeAt)},
        {QStringLiteral("cycleUntil"), optionalTime(relay.cycleUntil)},
        {QStringLiteral("leaseUntil"), optionalTime(relay.leaseUntil)},
        {QStringLiteral("inverted"), relay.inverted},
        {QStringLiteral("state"),
         relay.confirmed ? QStringLiteral("confirmed") : QStringLiteral("assumed")},
    };
}

QJsonObject boardJson(const BoardView& board)
{
    QJsonArray relays;
    for (const RelayView& relay : board.relays)
        relays.append(relayJson(relay));
    QJsonArray interlocks;
    for (const Interlock& interlock : board.interlocks) {
        QJsonArray members;
        for (int relay : interlock.relays)
            members.append(relay);
        // The cast gives QJsonValue an exact 64-bit match, whatever integer type the duration
        // counts in.
        interlocks.append(QJsonObject{
            {QStringLiteral("name"), interlock.name},
            {QStringLiteral("relays"), members},
            {QStringLiteral("gapMs"), qint64(interlock.gap.count())},
        });
    }
    return QJsonObject{
        {QStringLiteral("name"), board.name},
        {QStringLiteral("port"), board.port},
        {QStringLiteral("link"), linkStateName(board.link)},
        {QStringLiteral("reason"), board.reason},
        {QStringLiteral("pulseDefault"), qint64(board.pulseDefault.count())},
        {QStringLiteral("cycleDefault"), qint64(board.cycleDefault.count())},
        {QStringLiteral("mqtt"), adapterJson(board.adapter)},
        {QStringLiteral("interlocks"), interlocks},
        {QStringLiteral("allOnAllowed"), board.allOnAllowed},
        {QStringLiteral("relays"), relays},
    };
}

QJsonArray boardsJson(const QList<BoardView>& boards)
{
    QJsonArray array;
    for (const BoardView& board : boards)
        array.append(boardJson(board));
    return array;
}

QJsonObject historyJson(const HistoryEntry& entry)
{
    // "from" keeps three cases apart: true, false, and null for a state that was unknown.
    return QJsonObject{
        {QStringLiteral("time"), timeText(entry.time)},
        {QStringLiteral("relay"), entry.relay},
        {QStringLiteral("from"), entry.from ? QJsonValue(*entry.from) : QJsonValue::Null},
        {QStringLiteral("to"), entry.to},
        {QStringLiteral("source"), sourceName(entry.source)},
        {QStringLiteral("who"), entry.who},
        {QStringLiteral("client"), entry.client},
    };
}

} // namespace quenvor::service
