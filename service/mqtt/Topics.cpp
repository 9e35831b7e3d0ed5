/*
 * Turns broker messages into MqttCommand values and builds the topic names and index payload that
 * go the other way. ParseCommand settles the topic's shape before it reads the word in the
 * payload, and a topic that is no command comes back with neither command nor error. BoardTopics
 * encodes its prefix once and appends suffixes; its filters and ParseCommand describe the same
 * four topic shapes and have to change together. BoardIndex and ParseBoardIndex are a pair, the
 * reader being stricter than the writer.
 */
#include "Topics.h"

#include "RelayCommand.h"

#include <QList>
#include <QStringList>

#include <algorithm>

namespace quenvor::service {

namespace {

// Any command payload we understand is short; a longer one is refused unread.
constexpr qsizetype kLongestPayload = 32;

// For a log line: short, and nothing that could fake a line of its own.
QString Shown(const QByteArray& bytes)
{
    // The cut counts bytes, so a character split at the limit decodes to a replacement character.
    QString shown = QString::fromUtf8(bytes.left(kLongestPayload));
    for (QChar& c : shown) {
        if (!c.isPrint())
            c = u'?';
    }
    return shown;
}

// Takes the whole word in either case, so "on" fits and "1" does not. The caller words the error,
// since the words it accepts differ by topic.
std::optional<bool> OnOff(const QByteArray& word)
{
    if (word.compare("ON", Qt::CaseInsensitive) == 0)
        return true;
    if (word.compare("OFF", Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

} // namespace

// A board called "a/b" would fill two levels and be read back as board "a"; '+' or '#' would turn
// its filters into wildcards.
bool IsTopicLevel(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (c == u'/' || c == u'+' || c == u'#' || c == QChar(0))
            return false;
    }
    return true;
}

CommandParse ParseCommand(const QByteArray& base, const QByteArray& topic,
                          const QByteArray& payload, int relays)
{
    // The slash belongs to the match: base "home" must not claim "home2/desk/all/set".
    if (!topic.startsWith(base + '/'))
        return {};
    // With base "q", "q/desk/relay/2/set" leaves desk, relay, 2, set. The base is cut off by
    // length, so it may hold slashes itself.
    const QList<QByteArray> levels = topic.mid(base.size() + 1).split('/');
    MqttCommand command;
    command.board = QString::fromUtf8(levels.value(0));
    // Not one of our boards' names: topics are UTF-8, so this one cannot be ours.
    if (command.board.isEmpty() || command.board.toUtf8() != levels.value(0))
        return {};

    // Trimming lets "ON" with a trailing newline through. The length limit looks at the raw
    // payload, so 40 blanks are refused as too long.
    const QByteArray word = payload.trimmed();
    if (payload.size() > kLongestPayload)
        return {std::nullopt, QStringLiteral("payload too long (%1 bytes)").arg(payload.size())};

    if (levels.size() == 3 && levels[1] == "all" && levels[2] == "set") {
        const std::optional<bool> on = OnOff(word);
        if (!on)
            return {std::nullopt, QStringLiteral("\"%1\" is not ON or OFF").arg(Shown(payload))};
        command.kind = MqttCommand::Kind::SetAll;
        command.on = *on;
        return {command, {}};
    }

    // The relay's own state topic ends here too, silently, as it shares the prefix but is no
    // command.
    if (levels.size() != 4 || levels[1] != "relay" ||
        (levels[3] != "set" && levels[3] != "pulse" && levels[3] != "cycle"))
        return {};
    bool number = false;
    // Two digits at most: "07" is relay 7, and nothing above 99 gets through whatever the board's
    // count.
    command.relay = levels[2].toInt(&number);
    // Digits only: toInt would also take "+5" and " 5".
    const bool digits = !levels[2].isEmpty() && levels[2].size() <= 2 &&
                        std::all_of(levels[2].begin(), levels[2].end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!number || !digits || command.relay < 1 || command.relay > relays)
        return {std::nullopt, QStringLiteral("relay must be 1 to %1, not \"%2\"")
                                  .arg(relays)
                                  .arg(Shown(levels[2].left(8)))};

    if (levels[3] == "set") {
        // Only a payload without a single byte asks for a republish. Blanks also trim to an empty
        // word, but go on to OnOff and are refused.
        if (word.isEmpty() && payload.isEmpty()) {
            command.kind = MqttCommand::Kind::Republish;
            return {command, {}};
        }
        if (word.compare("TOGGLE", Qt::CaseInsensitive) == 0) {
            command.kind = MqttCommand::Kind::Toggle;
            return {command, {}};
        }
        const std::optional<bool> on = OnOff(word);
        if (!on)
            return {std::nullopt,
                    QStringLiteral("\"%1\" is not ON, OFF or TOGGLE").arg(Shown(payload))};
        command.kind = MqttCommand::Kind::Set;
        command.on = *on;
        return {command, {}};
    }

    // A pulse and a power cycle both take PRESS (the board's default) or milliseconds.
    const bool pulse = levels[3] == "pulse";
    // PRESS leaves the length at 0, which stands for the board's default.
    command.kind = pulse ? MqttCommand::Kind::Pulse : MqttCommand::Kind::Cycle;
    if (word.compare("PRESS", Qt::CaseInsensitive) == 0)
        return {command, {}};
    // 24 hours are 86400000 ms, eight digits, so the nine-digit cap admits every allowed length
    // and keeps the conversion far from overflow.
    const qlonglong longest = (pulse ? MaxMqttPulse : MaxMqttCycle).count();
    const bool msDigits =
        !word.isEmpty() && word.size() <= 9 &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A word that is not a number becomes 0 and fails the range. A literal "0" is refused as well,
    // since it would otherwise mean the default.
    const qlonglong ms = msDigits ? word.toLongLong() : 0;
    if (!msDigits || ms < 1 || ms > longest)
        return {std::nullopt,
                QStringLiteral("\"%1\" is not PRESS or a length of 1 to %2 milliseconds")
                    .arg(Shown(payload))
                    .arg(longest)};
    command.length = std::chrono::milliseconds(ms);
    return {command, {}};
}

// Every name ends in a newline, the last one too; no boards give an empty payload.
QByteArray BoardIndex(const QStringList& boards)
{
    QByteArray index;
    for (const QString& board : boards)
        index += board.toUtf8() + '\n';
    return index;
}

QStringList ParseBoardIndex(const QByteArray& index)
{
    // Bounded: a broker could hold anything on the topic.
    constexpr qsizetype kMostBoards = 1000;
    constexpr qsizetype kLongestName = 200;
    QStringList boards;
    // The piece after the last newline is empty and dropped by IsTopicLevel. "desk\n\ndesk\nlab\n"
    // gives desk and lab: repeats keep their first place, and only accepted names count towards
    // the limit.
    for (const QByteArray& line : index.split('\n')) {
        const QString board = QString::fromUtf8(line);
        const bool printable =
            std::all_of(board.begin(), board.end(), [](QChar c) { return c.isPrint(); });
        if (board.size() > kLongestName || !printable || !IsTopicLevel(board) ||
            boards.contains(board))
            continue;
        boards.append(board);
        if (boards.size() == kMostBoards)
            break;
    }
    return boards;
}

BoardTopics::BoardTopics(const QString& base, const QString& board)
    : prefix_((base + u'/' + board + u'/').toUtf8())
{
}

// Not matched by commandFilters, so those subscriptions do not bring the service its own state
// messages.
QByteArray BoardTopics::relayState(int relay) const
{
    return prefix_ + "relay/" + QByteArray::number(relay) + "/state";
}

QByteArray BoardTopics::relaySet(int relay) const
{
    return prefix_ + "relay/" + QByteArray::number(relay) + "/set";
}

QByteArray BoardTopics::relayPulse(int relay) const
{
    return prefix_ + "relay/" + QByteArray::number(relay) + "/pulse";
}

QByteArray BoardTopics::relayCycle(int relay) const
{
    return prefix_ + "relay/" + QByteArray::number(relay) + "/cycle";
}

// '+' stands for exactly one level, so any relay number arrives here and ParseCommand checks its
// range.
QList<QByteArray> BoardTopics::commandFilters() const
{
    return {prefix_ + "relay/+/set", prefix_ + "relay/+/pulse", prefix_ + "relay/+/cycle",
            prefix_ + "all/set"};
}

} // namespace quenvor::service
