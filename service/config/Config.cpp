/*
 * Turns the text of a configuration file into a checked Config, or into the first problem found in
 * it. loadConfig() reads the bytes and parseConfig() hands them to a Reader, whose read() tracks
 * the section and passes each entry to that section's method. Those methods check single values
 * and note their lines; finish() then checks what depends on several keys, fills in defaults and
 * blames the noted lines. A failure throws out of the nested calls, so a half-read Config never
 * leaves the Reader. The remaining functions parse addresses and topics or answer questions about
 * a finished configuration.
 */
#include "Config.h"

#include "HidPort.h"
#include "TlsFiles.h"
#include "UnitAccess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <array>
#include <set>

namespace quenvor::service {

namespace {

using namespace std::chrono_literals;

// Board, token and interlock names appear in URLs, topics and logs.
const QRegularExpression NamePattern(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));

// Counted in bytes after trimming, for inline secrets and those from a file alike: 15 ASCII
// characters are refused, 16 pass.
constexpr qsizetype MinSecretLength = 16;
// readPassword() asks for one byte more than this, so that a longer file is noticed instead of
// being cut short silently.
constexpr qint64 LongestPasswordFile = 4096;
// The history is kept in memory whole: 100,000 entries are some 20 MB.
constexpr int MostHistory = 100'000;

// One KEY = VALUE entry with both sides trimmed; `number` counts from 1 and is what an error
// message names.
struct Line {
    int number = 0;
    QString key;
    QString value;
};

// Serves one text only: the configuration, the noted lines and the keys seen build up in the
// members and nothing resets them, so each parse needs a new Reader.
class Reader {
public:
    Reader(QString fileName, const ConfigDefaults& defaults)
        : fileName_(std::move(fileName)), defaults_(defaults)
    {
    }

    ConfigResult read(const QByteArray& text);

private:
    // Every problem ends the reading: a file is taken whole or not at all.
    struct Stop {};

    [[noreturn]] void fail(int line, const QString& problem)
    {
        error_ = ConfigError{fileName_, line, problem};
        throw Stop{};
    }

    void http(const Line& line);
    void state(const Line& line);
    void board(BoardSettings& board, const Line& line);
    void mqtt(MqttSettings& mqtt, const Line& line);
    void pdu(const Line& line);
    [[nodiscard]] std::optional<OnConnect> onConnect(const Line& line, bool perRelay);
    [[nodiscard]] bool yesNo(const Line& line);
    [[nodiscard]] QByteArray readPassword(int line, const QString& path);
    /// Where a secret file is: "credential:ID" is the service manager's credential ID, any
    /// other value a path relative to the configuration. Recorded for unreadableByTheUnit().
    [[nodiscard]] QString secretPath(int line, const QString& value, const QString& what);
    void stateDirectory();
    void finish();

    [[nodiscard]] int relayNumber(const Line& line, const QString& text);
    [[nodiscard]] QString suffix(const Line& line, const QString& prefix);
    [[nodiscard]] Token token(const Line& line, bool fromFile);

    QString fileName_;
    ConfigDefaults defaults_;
    Config config_;
    ConfigError error_;
    // Lines noted for finish(), which runs after the last entry; 0 means the key or section was
    // not given. For brokerLine_ that zero is also the test for a missing broker.
    int listenLine_ = 0;
    int stateLine_ = 0;
    int mqttLine_ = 0;
    int brokerLine_ = 0;
    int passwordLine_ = 0;
    int tlsLine_ = 0;
    int tlsCertLine_ = 0;
    int tlsKeyLine_ = 0;
    // Keyed like config_.pdu.aliases, so that finish() can name the line of an alias whose board
    // or relay turns out wrong.
    QMap<QString, int> aliasLines_;
    // Tells a given listen key from an absent one, which gets the loopback default in finish().
    bool listenSet_ = false;
    struct Gap {
        QString board;
        QString interlock;
        std::chrono::milliseconds gap{0};
        int line = 0;
    };
    QList<Gap> gaps_; // checked once every interlock is known
    // Where a board's type keys and its highest relay number were given, for the checks of
    // their combination once the section is whole.
    struct TypeLines {
        // A zero line means the key was not written, which checkType() must tell apart from a key
        // written with its default value.
        int type = 0;
        int relays = 0;
        int address = 0;
        int id = 0;
        // Shared by baud and parity; the later of the two is kept.
        int framing = 0;
        int poll = 0;
        int port = 0;
        // A relay number, not a line. The highest is enough to keep, because if it fits the board
        // the lower ones do too.
        int highestRelay = 0;
        int highestRelayLine = 0;
    };
    QHash<QString, TypeLines> typeLines_;
    // Set by board() and cleared by pdu(), this tells relayNumber() whose highest relay to track;
    // empty means nobody's.
    QString currentBoard_;
    void checkType(const BoardSettings& board);
    void checkSharedPort(const BoardSettings& first, const BoardSettings& board);
    std::set<QString> seen_; // "section\nkey", against repeats
};

// The name after the prefix, such as "3" from "label.3". Callers have already tested that the key
// starts with the prefix, so only an empty rest is checked.
QString Reader::suffix(const Line& line, const QString& prefix)
{
    const QString rest = line.key.mid(prefix.size());
    if (rest.isEmpty())
        fail(line.number, QStringLiteral("\"%1\" needs a name after the dot").arg(line.key));
    return rest;
}

// The result is at least 1 and at most MaxRelays, so callers may index the per-relay arrays with
// relay - 1 at once.
int Reader::relayNumber(const Line& line, const QString& text)
{
    bool ok = false;
    const int relay = text.trimmed().toInt(&ok);
    // Up to the most any type has; the board's own count is checked once its type is known.
    if (!ok || relay < 1 || relay > MaxRelays)
        fail(
            line.number,
            QStringLiteral("relay must be 1 to %1, not \"%2\"").arg(MaxRelays).arg(text.trimmed()));
    // Keeps the board's highest relay with the first line that names it: labels for relays 3, 12
    // and 7 leave 12 and its line for checkType() to judge.
    if (!currentBoard_.isEmpty()) {
        TypeLines& lines = typeLines_[currentBoard_];
        if (relay > lines.highestRelay) {
            lines.highestRelay = relay;
            lines.highestRelayLine = line.number;
        }
    }
    return relay;
}

// Splits at the last colon, so that an IPv6 host keeps its own: "[::1]:8417" gives "::1" and 8417,
// while "::1:8417" is refused for lack of brackets. A missing host, or a port that is no number up
// to 65535, gives an empty result; port 0 is accepted.
std::optional<ListenAddress> parseListen(const QString& text)
{
    QString item = text.trimmed();
    // The scheme is optional and its absence means plain HTTP. It only sets a flag, from which
    // finish() later demands a certificate and a key.
    const bool https = item.startsWith(QLatin1String("https://"));
    if (https)
        item = item.mid(8);
    else if (item.startsWith(QLatin1String("http://")))
        item = item.mid(7);
    const qsizetype colon = item.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    QString host = item.left(colon);
    bool ok = false;
    const uint port = item.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535)
        return std::nullopt;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return std::nullopt; // an IPv6 address needs its brackets
    ListenAddress address;
    address.port = quint16(port);
    address.https = https;
    // setAddress() takes numeric addresses only, so localhost is mapped by hand, to the IPv4
    // loopback. Other host names are refused without a lookup.
    if (host == QLatin1String("localhost"))
        address.address = QHostAddress(QHostAddress::LocalHost);
    else if (!address.address.setAddress(host))
        return std::nullopt;
    return address;
}

// Reads SCOPE:SECRET, or SCOPE:FILE for a token-file key. The first colon ends the scope, so a
// secret may hold colons: "read:ab:cd" gives the scope read and the secret "ab:cd", which is then
// refused as too short.
Token Reader::token(const Line& line, bool fromFile)
{
    Token token;
    token.name = suffix(line, fromFile ? QStringLiteral("token-file.") : QStringLiteral("token."));
    if (!NamePattern.match(token.name).hasMatch())
        fail(line.number, QStringLiteral("token name \"%1\" may only have letters, digits, _ and -")
                              .arg(token.name));
    const qsizetype colon = line.value.indexOf(QLatin1Char(':'));
    // Without a colon left() returns the whole value; the test below catches that before the scope
    // is used.
    const QString scope = line.value.left(colon).trimmed();
    if (colon < 0 || (scope != QLatin1String("read") && scope != QLatin1String("control")))
        fail(line.number,
             QStringLiteral("token \"%1\" must be read:%2 or control:%2")
                 .arg(token.name, fromFile ? QStringLiteral("FILE") : QStringLiteral("SECRET")));
    token.scope = scope == QLatin1String("read") ? Scope::Read : Scope::Control;
    const QString rest = line.value.mid(colon + 1).trimmed();
    if (fromFile) {
        const QString path = rest.isEmpty()
                                 ? QString()
                                 : secretPath(line.number, rest, QStringLiteral("token file"));
        QFile file(path);
        if (rest.isEmpty() || !file.open(QIODevice::ReadOnly))
            fail(line.number,
                 QStringLiteral("cannot read token file \"%1\": %2").arg(path, file.errorString()));
        // At most 4096 bytes are taken. Trimming drops the newline an editor leaves at the end,
        // which would otherwise become part of the secret.
        token.secret = file.read(4096).trimmed();
    } else {
        token.secret = rest.toUtf8();
    }
    // The secret itself is never shown, not even in an error.
    if (token.secret.size() < MinSecretLength)
        fail(line.number, QStringLiteral("token \"%1\" is shorter than %2 characters")
                              .arg(token.name)
                              .arg(MinSecretLength));
    // read() catches a repeated key, but token.NAME and token-file.NAME are different keys for the
    // same token name, and only this loop sees that clash.
    for (const Token& other : config_.http.tokens) {
        if (other.name == token.name)
            fail(line.number, QStringLiteral("token \"%1\" is given twice").arg(token.name));
    }
    return token;
}

// Checks each [http] value by itself; rules that join several keys, such as a token for an open
// address, wait for finish() because the keys may come in any order.
void Reader::http(const Line& line)
{
    if (line.key == QLatin1String("listen")) {
        // Empties the list first, so that the addresses given replace what the settings started
        // with instead of adding to it.
        config_.http.listen.clear();
        for (const QString& item : line.value.split(QLatin1Char(','))) {
            const auto address = parseListen(item);
            if (!address)
                fail(line.number, QStringLiteral("\"%1\" is not ADDRESS:PORT (such as "
                                                 "127.0.0.1:8417, [::1]:8417 or "
                                                 "https://0.0.0.0:8418)")
                                      .arg(item.trimmed()));
            config_.http.listen << *address;
        }
        listenLine_ = line.number;
        listenSet_ = true;
    } else if (line.key == QLatin1String("idle-timeout")) {
        const auto timeout = parseDuration(line.value);
        if (!timeout || *timeout < std::chrono::seconds(1) || *timeout > std::chrono::hours(1))
            fail(line.number,
                 QStringLiteral("idle-timeout must be 1s to 1h, not \"%1\"").arg(line.value));
        // Fractions of a second are cut: 1500ms becomes 1 s. The lower bound of 1s keeps the
        // result from ending up as zero.
        config_.http.idleTimeout = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
    } else if (line.key == QLatin1String("tls-cert") || line.key == QLatin1String("tls-key")) {
        if (line.value.isEmpty())
            fail(line.number, QStringLiteral("%1 needs a path").arg(line.key));
        // A relative path starts at the configuration's directory, not at the process's working
        // directory. The files are checked in finish(), which needs certificate and key as a pair.
        const QString path = QFileInfo(fileName_).dir().absoluteFilePath(line.value);
        (line.key == QLatin1String("tls-cert") ? config_.http.tlsCert : config_.http.tlsKey) = path;
        (line.key == QLatin1String("tls-cert") ? tlsCertLine_ : tlsKeyLine_) = line.number;
    } else if (line.key == QLatin1String("hosts")) {
        // Stored in lower case, as host names do not depend on case; empty items between commas
        // are skipped.
        for (const QString& item : line.value.split(QLatin1Char(','), Qt::SkipEmptyParts))
            config_.http.hosts << item.trimmed().toLower();
    } else if (line.key == QLatin1String("loopback")) {
        if (line.value == QLatin1String("token"))
            config_.http.loopback = LoopbackTrust::Token;
        else if (line.value == QLatin1String("read"))
            config_.http.loopback = LoopbackTrust::Read;
        else if (line.value == QLatin1String("control"))
            config_.http.loopback = LoopbackTrust::Control;
        else
            fail(line.number,
                 QStringLiteral("loopback is token, read or control, not \"%1\"").arg(line.value));
    } else if (line.key.startsWith(QLatin1String("token-file."))) {
        config_.http.tokens << token(line, true);
    } else if (line.key.startsWith(QLatin1String("token."))) {
        config_.http.tokens << token(line, false);
    } else {
        fail(line.number, QStringLiteral("unknown key \"%1\" in [http]").arg(line.key));
    }
}

void Reader::state(const Line& line)
{
    if (line.key == QLatin1String("history")) {
        bool ok = false;
        const int entries = line.value.toInt(&ok);
        if (!ok || entries < 0 || entries > MostHistory)
            fail(line.number, QStringLiteral("history is 0 to %1 entries, not \"%2\"")
                                  .arg(MostHistory)
                                  .arg(line.value));
        config_.history = entries;
        return;
    }
    if (line.key != QLatin1String("file"))
        fail(line.number, QStringLiteral("unknown key \"%1\" in [state]").arg(line.key));
    if (line.value.isEmpty())
        fail(line.number, QStringLiteral("the state file needs a path"));
    // A path given here wins; finish() puts in the caller's default only when this is still empty.
    config_.stateFile = QFileInfo(fileName_).dir().absoluteFilePath(line.value);
    stateLine_ = line.number;
}

// Checks a board's value by itself and stores it. The type may be named further down, so whether
// relay 20 or a baud suits the board waits for checkType().
void Reader::board(BoardSettings& board, const Line& line)
{
    // Must be set before relayNumber() runs below, as that is how it finds this board's record.
    currentBoard_ = board.name;
    // The reference stays valid during the call: relayNumber() looks up this same name, which is
    // now present, so the hash does not grow.
    TypeLines& lines = typeLines_[board.name];
    // The whole-number keys share this range check, and the bounds go into the message: "address
    // must be 1 to 247, not "300"".
    const auto number = [&](int low, int high) {
        bool ok = false;
        const int value = line.value.toInt(&ok);
        if (!ok || value < low || value > high)
            fail(line.number, QStringLiteral("%1 must be %2 to %3, not \"%4\"")
                                  .arg(line.key)
                                  .arg(low)
                                  .arg(high)
                                  .arg(line.value));
        return value;
    };
    if (line.key == QLatin1String("type")) {
        if (!findBoardType(line.value))
            fail(line.number, QStringLiteral("type must be one of %1, not \"%2\"")
                                  .arg(boardTypeNames(), line.value));
        board.type = line.value;
        lines.type = line.number;
    } else if (line.key == QLatin1String("relays")) {
        // Just the outer range; whether the board's type can have this many relays is settled in
        // checkType().
        board.relays = number(1, 32);
        lines.relays = line.number;
    } else if (line.key == QLatin1String("address")) {
        board.address = number(1, 247);
        lines.address = line.number;
    } else if (line.key == QLatin1String("id")) {
        // From '!' to '~' is printable ASCII without the space. A refused value is quoted only up
        // to 64 characters.
        static const QRegularExpression Id(QStringLiteral("^[!-~]{1,32}$"));
        if (!Id.match(line.value).hasMatch())
            fail(line.number, QStringLiteral("id must be 1 to 32 letters, digits or signs, not "
                                             "\"%1\"")
                                  .arg(line.value.left(64)));
        board.id = line.value;
        lines.id = line.number;
    } else if (line.key == QLatin1String("baud")) {
        board.baud = std::uint32_t(number(300, 4000000));
        lines.framing = line.number;
    } else if (line.key == QLatin1String("parity")) {
        const QString value = line.value.toLower();
        if (value != QLatin1String("none") && value != QLatin1String("even") &&
            value != QLatin1String("odd"))
            fail(line.number,
                 QStringLiteral("parity must be none, even or odd, not \"%1\"").arg(line.value));
        // Stored as the letter BoardLine uses, so that framing() can put it straight in place of
        // the type's own.
        board.parity = value == QLatin1String("none")   ? 'N'
                       : value == QLatin1String("even") ? 'E'
                                                        : 'O';
        lines.framing = line.number;
    } else if (line.key == QLatin1String("port")) {
        if (line.value.isEmpty())
            fail(line.number, QStringLiteral("the port needs a device path"));
        board.port = line.value;
        lines.port = line.number;
    } else if (line.key == QLatin1String("on-connect")) {
        // onConnect() returns a policy or fails, never an empty result, so the value can be taken
        // without a test.
        const std::optional<OnConnect> policy = onConnect(line, false);
        board.onConnect = *policy;
    } else if (line.key.startsWith(QLatin1String("on-connect."))) {
        const int relay = relayNumber(line, suffix(line, QStringLiteral("on-connect.")));
        board.relayOnConnect[relay - 1] = onConnect(line, true);
    } else if (line.key.startsWith(QLatin1String("invert."))) {
        const int relay = relayNumber(line, suffix(line, QStringLiteral("invert.")));
        board.invert[relay - 1] = yesNo(line);
    } else if (line.key.startsWith(QLatin1String("on-broker-lost."))) {
        const int relay = relayNumber(line, suffix(line, QStringLiteral("on-broker-lost.")));
        if (line.value != QLatin1String("off") && line.value != QLatin1String("leave"))
            fail(line.number,
                 QStringLiteral("on-broker-lost must be off or leave, not \"%1\"").arg(line.value));
        // Leaving the relay alone is also what happens without this key; writing "leave" is
        // allowed and stores false.
        board.offWhenBrokerLost[relay - 1] = line.value == QLatin1String("off");
    } else if (line.key == QLatin1String("cycle-default")) {
        const auto duration = parseDuration(line.value);
        if (!duration || *duration > std::chrono::hours(24))
            fail(line.number, QStringLiteral("\"%1\" is not a duration up to 24h").arg(line.value));
        board.cycleDefault = *duration;
    } else if (line.key.startsWith(QLatin1String("interlock-gap."))) {
        const QString name = suffix(line, QStringLiteral("interlock-gap."));
        const auto duration = parseDuration(line.value);
        if (!duration || *duration > std::chrono::minutes(1))
            fail(line.number, QStringLiteral("\"%1\" is not a duration up to 1m").arg(line.value));
        // Kept aside with its line, as the interlock may come further down; finish() fills it in.
        // A gap of 0 cannot be written, since parseDuration() refuses it, and is had by leaving
        // the key out.
        gaps_ << Gap{board.name, name, *duration, line.number};
    } else if (line.key.startsWith(QLatin1String("label."))) {
        const int relay = relayNumber(line, suffix(line, QStringLiteral("label.")));
        if (line.value.size() > 64)
            fail(line.number, QStringLiteral("a label has at most 64 characters"));
        board.labels[relay - 1] = line.value;
    } else if (line.key.startsWith(QLatin1String("max-on."))) {
        const int relay = relayNumber(line, suffix(line, QStringLiteral("max-on.")));
        const auto duration = parseDuration(line.value);
        if (!duration)
            fail(line.number, QStringLiteral("\"%1\" is not a duration (such as 500ms, 30s, "
                                             "30m or 2h)")
                                  .arg(line.value));
        board.maxOn[relay - 1] = *duration;
    } else if (line.key == QLatin1String("poll")) {
        const auto duration = parseDuration(line.value);
        // The word "off" has to be excepted here, because parseDuration() gives nothing for it and
        // it would look like a bad value.
        if (line.value != QLatin1String("off") &&
            (!duration || *duration < std::chrono::milliseconds(100) ||
             *duration > std::chrono::hours(24)))
            fail(line.number,
                 QStringLiteral("poll must be off or 100ms to 24h, not \"%1\"").arg(line.value));
        board.poll = line.value == QLatin1String("off") ? std::nullopt : duration;
        lines.poll = line.number;
    } else if (line.key == QLatin1String("pulse-default")) {
        const auto duration = parseDuration(line.value);
        if (!duration || *duration > std::chrono::hours(24))
            fail(line.number, QStringLiteral("\"%1\" is not a duration up to 24h").arg(line.value));
        board.pulseDefault = *duration;
    } else if (line.key.startsWith(QLatin1String("interlock."))) {
        Interlock interlock;
        interlock.name = suffix(line, QStringLiteral("interlock."));
        // Each relay is checked against this list and against the board's earlier interlocks:
        // after "1,2", a second interlock "2,3" fails on relay 2. With one interlock per relay,
        // interlockOf() has a single answer.
        for (const QString& item : line.value.split(QLatin1Char(','))) {
            const int relay = relayNumber(line, item);
            if (interlock.relays.contains(relay))
                fail(line.number, QStringLiteral("relay %1 is named twice").arg(relay));
            if (board.interlockOf(relay))
                fail(line.number, QStringLiteral("relay %1 is already in interlock \"%2\"")
                                      .arg(relay)
                                      .arg(board.interlockOf(relay)->name));
            interlock.relays << relay;
        }
        if (interlock.relays.size() < 2)
            fail(line.number, QStringLiteral("an interlock needs at least two relays"));
        board.interlocks << interlock;
    } else {
        fail(line.number,
             QStringLiteral("unknown key \"%1\" in [board.%2]").arg(line.key, board.name));
    }
}

namespace {

// Line settings in the usual short form, for messages: 9600 baud, 8 data bits, no parity and 1
// stop bit read "9600 8N1".
QString describeFraming(const BoardLine& line)
{
    return QStringLiteral("%1 %2%3%4")
        .arg(line.baud)
        .arg(line.dataBits)
        .arg(QLatin1Char(line.parity))
        .arg(line.stopBits);
}

} // namespace

void Reader::checkSharedPort(const BoardSettings& first, const BoardSettings& board)
{
    // Boards share a port only as a bus: one type with addresses, one framing, an address each.
    const TypeLines lines = typeLines_.value(board.name);
    // The type is tested before the rest, because addresses and a shared framing mean something
    // only on a bus.
    const BoardType& type = board.boardType();
    if (type.identity != BoardIdentity::BusAddress || first.type != board.type)
        fail(lines.port, QStringLiteral("two boards use the port %1: [board.%2] and [board.%3]; "
                                        "only %4 boards of one type share a line")
                             .arg(board.port, first.name, board.name,
                                  type.identity == BoardIdentity::BusAddress
                                      ? QLatin1StringView(type.name)
                                      : QLatin1StringView("modbus-rtu")));
    if (first.address == board.address)
        fail(lines.address ? lines.address : lines.port,
             QStringLiteral("[board.%1] and [board.%2] both have address %3 on %4")
                 .arg(first.name, board.name)
                 .arg(board.address)
                 .arg(board.port));
    // Compares the framing in effect, so a board that leaves baud out agrees with one that writes
    // the type's own value. The difference may come from a key of the first board; this board then
    // has no framing line and its port line is named.
    if (!(first.framing() == board.framing()))
        fail(lines.framing ? lines.framing : lines.port,
             QStringLiteral("[board.%1] sets %2 on %3, but [board.%4] there has %5; the boards on "
                            "a line share its speed and parity")
                 .arg(board.name, describeFraming(board.framing()), board.port, first.name,
                      describeFraming(first.framing())));
}

// Judges a whole section by its type, which no single key could settle. The port comes first, then
// today's board, which takes few keys and returns early; what follows asks what the other types
// can do, such as read back, report an id or answer to an address.
void Reader::checkType(const BoardSettings& board)
{
    const TypeLines lines = typeLines_.value(board.name);
    const BoardType& type = board.boardType();
    const QString where = QStringLiteral("[board.%1]").arg(board.name);
    const bool hid = type.family == BoardFamily::UsbHid;
    // Both mismatches are refused: a hid: port on another type here, and a HID type with an
    // unusable port below.
    if (isHidPort(board.port) && !hid)
        fail(lines.port, QStringLiteral("a hid: port is for a usb-hid board; name its type first"));
    if (hid) {
        QString problem;
        // Only the message is wanted; ServiceHidLine parses the port again when it opens the
        // board.
        if (!parseHidPort(board.port, &problem))
            fail(lines.port ? lines.port : lines.type, problem);
        if (lines.framing)
            fail(lines.framing, QStringLiteral("a usb-hid board has no baud or parity"));
    }
    if (type.family == BoardFamily::Standard) {
        // Stops at the first of these keys that was written, whatever its value: even baud = 14400
        // is refused, although it is the speed this board has.
        for (const int line : {lines.address, lines.id, lines.framing, lines.poll}) {
            if (line)
                fail(line, QStringLiteral("%1 is today's board (no type): 14400 8N1, no address, "
                                          "no id; name its type first")
                               .arg(where));
        }
        // Writing the true count does no harm: relays = 16 passes, relays = 8 does not.
        if (lines.relays && board.relays != RelayCount)
            fail(lines.relays,
                 QStringLiteral("%1 is today's board (no type), which has 16 relays").arg(where));
        // relayNumber() only held the number to MaxRelays, so a label for relay 20 on a board with
        // 16 is refused here.
        if (lines.highestRelay > RelayCount)
            fail(lines.highestRelayLine, QStringLiteral("relay must be 1 to %1, not \"%2\"")
                                             .arg(RelayCount)
                                             .arg(lines.highestRelay));
        return;
    }
    // The poll setting has a default on every board, so the noted line is what shows that somebody
    // asked for polling.
    if (lines.poll && !type.readsBack)
        fail(lines.poll, QStringLiteral("a %1 board cannot be read, so it cannot be polled")
                             .arg(QLatin1StringView(type.name)));
    if (lines.id && type.identity != BoardIdentity::ReportedId)
        fail(lines.id,
             QStringLiteral("a %1 board reports no id; it is told apart by its %2")
                 .arg(QLatin1StringView(type.name), type.identity == BoardIdentity::BusAddress
                                                        ? QStringLiteral("address")
                                                        : QStringLiteral("port")));
    // There is no address line to point at, so the line that chose the type is blamed.
    if (type.identity == BoardIdentity::BusAddress && !lines.address)
        fail(lines.type, QStringLiteral("a %1 board needs its address (1 to 247)")
                             .arg(QLatin1StringView(type.name)));
    QString problem;
    // A trial run: the frames are made and dropped just to learn whether type, relay count and
    // address go together. The line blamed is an address given to a type that is not on a bus,
    // else the relay count, else the type.
    if (!makeBoardFrames(type, board.relays, board.address, &problem))
        fail(lines.address && type.identity != BoardIdentity::BusAddress ? lines.address
             : lines.relays                                              ? lines.relays
                                                                         : lines.type,
             problem);
    // Asks relayCount() and not board.relays, which is 0 while the type's own count applies. With
    // a count of 8, a label for relay 9 fails here.
    if (lines.highestRelay > board.relayCount())
        fail(lines.highestRelayLine, QStringLiteral("relay %1 is named, but this %2 board has "
                                                    "relays 1 to %3")
                                         .arg(lines.highestRelay)
                                         .arg(QLatin1StringView(type.name))
                                         .arg(board.relayCount()));
}

std::optional<OnConnect> Reader::onConnect(const Line& line, bool perRelay)
{
    static const std::array<std::pair<const char*, OnConnect>, 4> Policies{{
        {"restore", OnConnect::Restore},
        {"off", OnConnect::Off},
        {"leave", OnConnect::Leave},
        {"on", OnConnect::On},
    }};
    for (const auto& [name, policy] : Policies) {
        // Every relay on at once is a surge the board's supply may not take: per relay only.
        if (line.value == QLatin1String(name) && (perRelay || policy != OnConnect::On))
            return policy;
    }
    // Reached by an unknown word and by a board-wide "on" alike, which is why the board-wide
    // message leaves "on" out of the choices.
    fail(line.number, perRelay ? QStringLiteral("%1 must be on, off, restore or leave, not \"%2\"")
                                     .arg(line.key, line.value)
                               : QStringLiteral("on-connect must be restore, off or leave, not "
                                                "\"%1\"")
                                     .arg(line.value));
}

// Only these exact lower-case words count. "Yes" or "1" is refused rather than guessed at, since a
// wrong guess would turn a relay's wiring round.
bool Reader::yesNo(const Line& line)
{
    if (line.value == QLatin1String("yes") || line.value == QLatin1String("true"))
        return true;
    if (line.value == QLatin1String("no") || line.value == QLatin1String("false"))
        return false;
    fail(line.number, QStringLiteral("%1 must be yes or no, not \"%2\"").arg(line.key, line.value));
}

// `mqtt` refers into config_.mqtt, which the section header has created before read() passes any
// entry here.
void Reader::mqtt(MqttSettings& mqtt, const Line& line)
{
    const QString path = QFileInfo(fileName_).dir().absoluteFilePath(line.value);
    if (line.key == QLatin1String("broker")) {
        // The parser knows nothing of files and lines, so its error text is passed on with this
        // line's number.
        const BrokerParse broker = ParseBrokerUrl(line.value);
        if (!broker.address)
            fail(line.number, broker.error);
        mqtt.broker = *broker.address;
        brokerLine_ = line.number;
    } else if (line.key == QLatin1String("username")) {
        if (line.value.isEmpty())
            fail(line.number, QStringLiteral("the username is empty"));
        mqtt.username = line.value;
    } else if (line.key == QLatin1String("password-file")) {
        mqtt.passwordFile = secretPath(line.number, line.value, QStringLiteral("password file"));
        // Read now and not at the connect, so that an unreadable or empty file refuses the
        // configuration before anything runs on it.
        mqtt.password = readPassword(line.number, mqtt.passwordFile);
        passwordLine_ = line.number;
    } else if (line.key == QLatin1String("topic")) {
        if (!IsTopicBase(line.value))
            fail(line.number, QStringLiteral("topic \"%1\" cannot start a topic: no empty level, "
                                             "'+', '#', or leading '$'")
                                  .arg(line.value));
        mqtt.topic = line.value;
    } else if (line.key == QLatin1String("discovery")) {
        // Unlike topic, this key may be empty, and the empty value is stored as it is.
        if (!line.value.isEmpty() && !IsTopicBase(line.value))
            fail(line.number,
                 QStringLiteral("discovery \"%1\" cannot start a topic").arg(line.value));
        mqtt.discovery = line.value;
    } else if (line.key == QLatin1String("tls-ca")) {
        // Opened only to prove that it can be read; what is kept is the path.
        QFile file(path);
        if (line.value.isEmpty() || !file.open(QIODevice::ReadOnly))
            fail(line.number, QStringLiteral("cannot read the TLS authority \"%1\": %2")
                                  .arg(path, file.errorString()));
        mqtt.tlsCa = path;
        tlsLine_ = line.number;
    } else if (line.key == QLatin1String("broker-lost-after")) {
        const auto duration = parseDuration(line.value);
        if (!duration)
            fail(
                line.number,
                QStringLiteral("\"%1\" is not a duration (such as 30s, 5m or 1h)").arg(line.value));
        mqtt.brokerLostAfter = *duration;
    } else if (line.key == QLatin1String("service-id")) {
        if (!NamePattern.match(line.value).hasMatch())
            fail(line.number, QStringLiteral("service-id \"%1\" may only have 1 to 32 letters, "
                                             "digits, _ and -")
                                  .arg(line.value));
        mqtt.serviceId = line.value;
    } else {
        fail(line.number, QStringLiteral("unknown key \"%1\" in [mqtt]").arg(line.key));
    }
}

// Either way the file is added to config_.secretFiles; the last field tells a credential from a
// plain file, so that unreadableByTheUnit() can skip the credentials.
QString Reader::secretPath(int line, const QString& value, const QString& what)
{
    static const QLatin1String Prefix("credential:");
    if (!value.startsWith(Prefix)) {
        const QString path = QFileInfo(fileName_).dir().absoluteFilePath(value);
        config_.secretFiles << SecretFile{path, line, what, false};
        return path;
    }
    const QString id = value.mid(Prefix.size());
    // The pattern has no slash and bars a leading dot, so the ID is a single file name and cannot
    // lead out of the directory it is joined to.
    static const QRegularExpression Id(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.@-]{0,254}$"));
    if (!Id.match(id).hasMatch())
        fail(line, QStringLiteral("\"%1\" is not a credential name: letters, digits, _ . @ and -")
                       .arg(id.left(64)));
    // Under the unit, the service manager's copy; by hand (--check-config), the system's
    // credential store, where LoadCredential=ID without a path takes it from.
    QStringList places;
    const QString passed = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    // When the variable is set, its directory is the only place searched: a credential the unit
    // was not given is an error even if a store has it.
    if (!passed.isEmpty())
        places << passed;
    else
        places << QStringLiteral("/etc/credstore") << QStringLiteral("/run/credstore")
               << QStringLiteral("/usr/lib/credstore");
    // The first place that has the file wins, so one in /etc/credstore hides another of the same
    // name in /run/credstore.
    for (const QString& place : std::as_const(places)) {
        const QString path = QDir(place).filePath(id);
        if (QFileInfo::exists(path)) {
            config_.secretFiles << SecretFile{path, line, what, true};
            return path;
        }
    }
    if (!passed.isEmpty())
        fail(line, QStringLiteral("no credential \"%1\" in $CREDENTIALS_DIRECTORY (%2): put the "
                                  "secret in /etc/credstore/%1, or give the unit "
                                  "LoadCredential=%1:PATH")
                       .arg(id, passed));
    fail(line, QStringLiteral("no credential \"%1\": $CREDENTIALS_DIRECTORY is not set (quenvord "
                              "runs outside a unit) and no credential store (/etc/credstore, "
                              "/run/credstore, /usr/lib/credstore) has it")
                   .arg(id));
}

void Reader::pdu(const Line& line)
{
    // An alias's relay is checked against its own board, once every board is read.
    currentBoard_.clear();
    if (line.key == QLatin1String("listen") || line.key == QLatin1String("tcp-listen")) {
        // Plain addresses: pdudaemon's clients speak neither TLS nor anything but one address.
        const auto address = parseListen(line.value);
        if (!address || address->https || line.value.contains(QLatin1String("://")))
            fail(line.number, QStringLiteral("\"%1\" is not ADDRESS:PORT (such as "
                                             "127.0.0.1:16421 or [::1]:16421)")
                                  .arg(line.value));
        (line.key == QLatin1String("listen") ? config_.pdu.listen : config_.pdu.tcpListen) =
            *address;
    } else if (line.key == QLatin1String("allow")) {
        static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
        for (const QString& item : line.value.split(separators, Qt::SkipEmptyParts)) {
            const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(item);
            if (subnet.first.isNull() || subnet.second < 0)
                fail(line.number, QStringLiteral("\"%1\" is not ADDRESS/PREFIX (such as "
                                                 "192.168.7.0/24 or 127.0.0.1)")
                                      .arg(item));
            config_.pdu.allow << subnet;
        }
        // A value such as "," holds no item at all. It is refused, because allows() would take the
        // empty list as loopback only.
        if (config_.pdu.allow.isEmpty())
            fail(line.number, QStringLiteral("allow needs at least one ADDRESS/PREFIX"));
    } else if (line.key.startsWith(QLatin1String("alias."))) {
        // Wider than NamePattern: an alias may also hold dots and run to 64 characters.
        static const QRegularExpression aliasName(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
        const QString name = suffix(line, QStringLiteral("alias."));
        if (!aliasName.match(name).hasMatch())
            fail(line.number, QStringLiteral("alias name \"%1\" may only have letters, digits, "
                                             "_, . and - (at most 64)")
                                  .arg(name));
        // The last colon divides: "lab:3" gives board "lab" and relay 3. Whether there is such a
        // board is left for finish(), as its section may come later.
        const qsizetype colon = line.value.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0)
            fail(line.number, QStringLiteral("alias \"%1\" must be BOARD:RELAY").arg(name));
        PduTarget target;
        target.board = line.value.left(colon).trimmed();
        target.relay = relayNumber(line, line.value.mid(colon + 1));
        config_.pdu.aliases.insert(name, target);
        aliasLines_.insert(name, line.number);
    } else {
        fail(line.number, QStringLiteral("unknown key \"%1\" in [pdu]").arg(line.key));
    }
}

// Returns the first line's bytes as they are, unlike a token file, which is trimmed: a password
// may begin or end with a space, so only the line end, \n or \r\n, is cut.
QByteArray Reader::readPassword(int line, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(line,
             QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString()));
    const QByteArray content = file.read(LongestPasswordFile + 1);
    if (content.size() > LongestPasswordFile)
        fail(line, QStringLiteral("the password file %1 is too long").arg(path));
    // The first line, without its end; what is in it is never shown.
    QByteArray password =
        content.left(content.indexOf('\n') < 0 ? content.size() : content.indexOf('\n'));
    if (password.endsWith('\r'))
        password.chop(1);
    // Covers an empty file and one whose first line is blank, even with text on the second.
    if (password.isEmpty())
        fail(line, QStringLiteral("the password file %1 is empty").arg(path));
    return password;
}

void Reader::stateDirectory()
{
    // The directory is made at a start and at a reload; what cannot be made is refused here, so
    // that neither takes a file it cannot save to.
    QFileInfo at(QFileInfo(config_.stateFile).absolutePath());
    // Climbs to the nearest entry that exists: for a state file /srv/a/b/state with nothing below
    // /srv, it ends at /srv. The root and the equality test stop a climb that can go no higher.
    while (!at.exists() && !at.isRoot() && at.absoluteFilePath() != at.absolutePath())
        at = QFileInfo(at.absolutePath());
    // The entry found may be a plain file, under which no directory can be made.
    if (!at.isDir())
        fail(stateLine_,
             QStringLiteral("cannot make the state directory %1: %2 is not a directory")
                 .arg(QFileInfo(config_.stateFile).absolutePath(), at.absoluteFilePath()));
    // Concerns a parent in which directories would have to be made; when the state directory
    // itself exists, there is nothing to make.
    if (!at.isWritable() && at.absoluteFilePath() != QFileInfo(config_.stateFile).absolutePath())
        fail(stateLine_,
             QStringLiteral("cannot make the state directory %1: %2 is not writable")
                 .arg(QFileInfo(config_.stateFile).absolutePath(), at.absoluteFilePath()));
}

// Settles what a single entry could not: references between sections, combinations of keys and
// defaults. The order counts in places: boards are checked before the aliases that ask for their
// relay counts, and the listen default is set before the tests over the addresses.
void Reader::finish()
{
    if (config_.boards.isEmpty())
        fail(0, QStringLiteral("no board: add a [board.NAME] section with its port"));
    // The first board on each port. The pointers into config_.boards hold because nothing is added
    // to that list any more.
    QHash<QString, const BoardSettings*> onPort;
    for (const BoardSettings& board : config_.boards) {
        if (board.port.isEmpty())
            fail(0, QStringLiteral("[board.%1] has no port").arg(board.name));
        // Comes before the shared-port check, so that both boards there have passed the rules of
        // their own type, such as having an address.
        checkType(board);
        if (const BoardSettings* first = onPort.value(board.port))
            checkSharedPort(*first, board);
        else
            onPort.insert(board.port, &board);
        // Looks at the policies in effect, not at single keys: in an interlock "1,2", on-connect.1
        // = on and on-connect.2 = on would put both relays on together. One of them on is allowed.
        for (const Interlock& interlock : board.interlocks) {
            QList<int> on;
            for (int relay : interlock.relays) {
                if (board.onConnectOf(relay) == OnConnect::On)
                    on << relay;
            }
            if (on.size() > 1)
                fail(0, QStringLiteral("[board.%1] puts relays %2 and %3 on at connect, but they "
                                       "are interlocked (%4)")
                            .arg(board.name)
                            .arg(on.at(0))
                            .arg(on.at(1))
                            .arg(interlock.name));
        }
    }
    for (const Gap& gap : std::as_const(gaps_)) {
        // The search result is used without a test, since a gap is recorded only for a board that
        // already stands in the list.
        BoardSettings& board =
            *std::find_if(config_.boards.begin(), config_.boards.end(),
                          [&](const BoardSettings& b) { return b.name == gap.board; });
        auto interlock = std::find_if(board.interlocks.begin(), board.interlocks.end(),
                                      [&](const Interlock& i) { return i.name == gap.interlock; });
        // Catches a misspelt name; a gap that fits no interlock would otherwise be dropped and
        // leave the relays without their dead time.
        if (interlock == board.interlocks.end())
            fail(gap.line, QStringLiteral("no interlock named \"%1\" in [board.%2]")
                               .arg(gap.interlock, board.name));
        interlock->gap = gap.gap;
    }
    // Aliases can be judged only now, as [pdu] may stand above the boards. relayNumber() has
    // already seen to the lower bound, so the board's own count remains.
    for (auto it = config_.pdu.aliases.cbegin(); it != config_.pdu.aliases.cend(); ++it) {
        const BoardSettings* board = config_.board(it->board);
        if (!board)
            fail(aliasLines_.value(it.key()),
                 QStringLiteral("alias \"%1\" names no board \"%2\"").arg(it.key(), it->board));
        if (it->relay > board->relayCount())
            fail(aliasLines_.value(it.key()),
                 QStringLiteral("alias \"%1\" names relay %2, but board \"%3\" has relays 1 to %4")
                     .arg(it.key())
                     .arg(it->relay)
                     .arg(it->board)
                     .arg(board->relayCount()));
    }
    // With port 0 the system picks a free port for each listener, so two equal addresses do not
    // collide then.
    if (config_.pdu.listen && config_.pdu.tcpListen &&
        config_.pdu.listen == config_.pdu.tcpListen && config_.pdu.listen->port != 0)
        fail(0, QStringLiteral("[pdu] listen and tcp-listen are the same address"));
    if (config_.mqtt) {
        MqttSettings& mqtt = *config_.mqtt;
        // The section's header line is blamed, as there is no broker key to point at.
        if (brokerLine_ == 0)
            fail(mqttLine_, QStringLiteral("[mqtt] has no broker"));
        if (!mqtt.tlsCa.isEmpty() && !mqtt.broker.tls)
            fail(tlsLine_, QStringLiteral("tls-ca is set but the broker is not mqtts://"));
        // The other way round is allowed: a username without a password file passes.
        if (!mqtt.passwordFile.isEmpty() && mqtt.username.isEmpty())
            fail(passwordLine_, QStringLiteral("password-file is set without a username"));
        // Three sources in order: the service-id key, the caller's default, then an id derived
        // from the machine.
        if (mqtt.serviceId.isEmpty())
            mqtt.serviceId =
                defaults_.serviceId.isEmpty() ? defaultServiceId() : defaults_.serviceId;
    }
    // The default opens loopback alone, so a configuration without a listen key passes the token
    // test below.
    if (!listenSet_)
        config_.http.listen = {
            ListenAddress{QHostAddress(QHostAddress::LocalHost), defaults_.port}};
    const bool exposed = std::any_of(config_.http.listen.cbegin(), config_.http.listen.cend(),
                                     [](const ListenAddress& a) { return !isLoopback(a.address); });
    const bool https = std::any_of(config_.http.listen.cbegin(), config_.http.listen.cend(),
                                   [](const ListenAddress& a) { return a.https; });
    if (https && (config_.http.tlsCert.isEmpty() || config_.http.tlsKey.isEmpty()))
        fail(listenLine_, QStringLiteral("an https:// address needs tls-cert and tls-key in "
                                         "[http]"));
    if (!config_.http.tlsCert.isEmpty() && !config_.http.tlsKey.isEmpty()) {
        const TlsVerdict tls = checkTlsFiles(config_.http.tlsCert, config_.http.tlsKey);
        // Expiry is the one error that does not refuse the file: it is kept in the Config as a
        // finished message with its line. Another error stops the reading at the key's line or the
        // certificate's.
        if (tls.expired)
            config_.expiredCertificate = ConfigError{fileName_, tlsCertLine_, tls.error}.text();
        else if (!tls.error.isEmpty())
            fail(tls.inKey ? tlsKeyLine_ : tlsCertLine_, tls.error);
        config_.notes << tls.note;
    }
    if (exposed && config_.http.tokens.isEmpty())
        fail(listenLine_, QStringLiteral("listening beyond loopback needs a token: add "
                                         "token.NAME = control:SECRET to [http]"));
    // The caller's default may be empty too; then no state path is set and there is no directory
    // to check.
    if (config_.stateFile.isEmpty())
        config_.stateFile = defaults_.stateFile;
    if (!config_.stateFile.isEmpty())
        stateDirectory();
}

ConfigResult Reader::read(const QByteArray& text)
{
    config_.fileName = fileName_;
    try {
        // A zero byte marks a binary or UTF-16 file, which would otherwise fail later with a
        // puzzling message about some line.
        if (text.contains('\0'))
            fail(0, QStringLiteral("not a text file"));
        const QString whole = QString::fromUtf8(text);
        // fromUtf8() puts this character where it cannot decode the bytes, so finding one means
        // bad UTF-8. A text that contains the character itself is refused too.
        if (whole.contains(QChar::ReplacementCharacter))
            fail(0, QStringLiteral("not UTF-8 text"));
        QString section;
        // Null outside the board sections. It points into config_.boards, whose elements may move
        // when one is added, so each header clears it and a board header sets it again after its
        // append.
        BoardSettings* board = nullptr;
        const QStringList lines = whole.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const int number = int(i + 1);
            // Trimming also removes the \r that splitting at \n leaves on each line of a CRLF
            // file.
            QString line = lines.at(i).trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
                line.startsWith(QLatin1Char('#')))
                continue;
            if (line.startsWith(QLatin1Char('['))) {
                // A comment may follow a section name.
                static const QRegularExpression header(
                    QStringLiteral("^\\[([^\\]]*)\\]\\s*(?:[;#].*)?$"));
                const auto match = header.match(line);
                if (!match.hasMatch())
                    fail(number, QStringLiteral("a section is [NAME]"));
                section = match.captured(1).trimmed();
                board = nullptr;
                if (section.startsWith(QLatin1String("board."))) {
                    BoardSettings settings;
                    settings.name = section.mid(6);
                    if (!NamePattern.match(settings.name).hasMatch())
                        fail(number, QStringLiteral("board name \"%1\" may only have letters, "
                                                    "digits, _ and - (at most 32)")
                                         .arg(settings.name));
                    // Names are compared with their case, so "Lab" and "lab" are two boards.
                    if (config_.board(settings.name))
                        fail(number,
                             QStringLiteral("board \"%1\" is given twice").arg(settings.name));
                    config_.boards << settings;
                    board = &config_.boards.last();
                } else if (section == QLatin1String("mqtt")) {
                    if (config_.mqtt)
                        fail(number, QStringLiteral("[mqtt] is given twice"));
                    config_.mqtt = MqttSettings{};
                    mqttLine_ = number;
                } else if (section != QLatin1String("http") && section != QLatin1String("state") &&
                           section != QLatin1String("pdu")) {
                    fail(number, QStringLiteral("unknown section [%1]").arg(section));
                } else if (!seen_.insert(QLatin1Char('[') + section).second) {
                    // The leading bracket keeps section marks apart from the "section\nkey"
                    // entries in the same set. Boards and [mqtt] have their own tests above.
                    fail(number, QStringLiteral("[%1] is given twice").arg(section));
                }
                continue;
            }
            // The first '=' divides, so the value may contain more of them, as a Base64 secret
            // often does.
            const qsizetype equals = line.indexOf(QLatin1Char('='));
            if (equals < 0)
                fail(number, QStringLiteral("expected KEY = VALUE"));
            Line entry;
            entry.number = number;
            entry.key = line.left(equals).trimmed();
            entry.value = line.mid(equals + 1).trimmed();
            // A comment after a value starts with whitespace and ; or #.
            static const QRegularExpression comment(QStringLiteral("\\s+[;#].*$"));
            // The whitespace is required: "a#b" stays whole and "a #b" becomes "a". Inline secrets
            // are cut in the same way, so one with a space before ; or # has to come from a file.
            entry.value.remove(comment);
            if (entry.key.isEmpty())
                fail(number, QStringLiteral("expected KEY = VALUE"));
            if (section.isEmpty())
                fail(number, QStringLiteral("\"%1\" is outside any section").arg(entry.key));
            // Neither part can contain a line break, so joining them with one never makes two
            // different pairs look alike.
            if (!seen_.insert(section + QLatin1Char('\n') + entry.key).second)
                fail(number,
                     QStringLiteral("\"%1\" is given twice in [%2]").arg(entry.key, section));
            if (section == QLatin1String("http"))
                http(entry);
            else if (section == QLatin1String("state"))
                state(entry);
            else if (section == QLatin1String("mqtt"))
                mqtt(*config_.mqtt, entry);
            else if (section == QLatin1String("pdu"))
                pdu(entry);
            else
                this->board(*board, entry);
        }
        // Stays inside the try block, because its checks fail through the same exception.
        finish();
    } catch (const Stop&) {
        // The half-filled config_ stays behind in the Reader.
        return error_;
    }
    return config_;
}

} // namespace

QString ConfigError::text() const
{
    if (line > 0)
        return QStringLiteral("%1:%2: %3").arg(fileName).arg(line).arg(problem);
    return QStringLiteral("%1: %2").arg(fileName, problem);
}

// `fileName` is not opened here: it names the text in messages and is the base for relative paths.
// Secret and TLS files that the text names are still read from disk.
ConfigResult parseConfig(const QByteArray& text, const QString& fileName,
                         const ConfigDefaults& defaults)
{
    return Reader(fileName, defaults).read(text);
}

ConfigResult loadConfig(const QString& fileName, const ConfigDefaults& defaults)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return ConfigError{fileName, 0, QStringLiteral("cannot read: %1").arg(file.errorString())};
    // A configuration is small; anything this big is a mistake.
    constexpr qint64 Limit = 1024 * 1024;
    if (file.size() > Limit)
        return ConfigError{fileName, 0, QStringLiteral("larger than 1 MiB")};
    // The cap holds even where size() says less than there is to read, as it does for a pipe.
    return parseConfig(file.read(Limit), fileName, defaults);
}

BrokerParse ParseBrokerUrl(const QString& text)
{
    // Strict mode makes malformed text invalid instead of letting QUrl repair it.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {std::nullopt, QStringLiteral("broker must be a URL such as mqtt://127.0.0.1:1883")};
    BrokerAddress address;
    if (url.scheme() == QLatin1String("mqtt"))
        address.tls = false;
    else if (url.scheme() == QLatin1String("mqtts"))
        address.tls = true;
    else
        return {std::nullopt, QStringLiteral("broker must start with mqtt:// or mqtts://")};
    // Refused rather than ignored, so that nobody believes a login in the URL is being used.
    if (!url.userInfo().isEmpty())
        return {std::nullopt,
                QStringLiteral("broker must not carry a user or password; use username and "
                               "password-file")};
    if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment())
        return {std::nullopt, QStringLiteral("broker must be only a scheme, a host and a port")};
    address.host = url.host();
    // The usual ports stand in when none is given, 8883 with TLS and 1883 without. An explicit
    // port 0 stays 0 and is refused below.
    address.port = url.port(address.tls ? 8883 : 1883);
    if (address.port < 1 || address.port > 65535)
        return {std::nullopt, QStringLiteral("broker port must be 1 to 65535")};
    return {address, {}};
}

// Splitting at '/' makes an empty level show up in "a//b", "/a" and "a/" alike. In MQTT '+' and
// '#' are wildcards that a published topic may not contain, and a leading '$' is kept for the
// broker's own topics.
bool IsTopicBase(const QString& base)
{
    if (base.isEmpty() || base.startsWith(u'$'))
        return false;
    for (const QString& level : base.split(u'/')) {
        if (level.isEmpty())
            return false;
        for (const QChar c : level) {
            if (c == u'+' || c == u'#' || c == QChar(0))
                return false;
        }
    }
    return true;
}

QString defaultServiceId()
{
    // The machine id (/etc/machine-id on Linux) is hashed: it is not to be shown to a broker.
    QByteArray machine = QSysInfo::machineUniqueId();
    // The host name stands in when there is no machine id, so the result then changes if the host
    // is renamed.
    if (machine.isEmpty())
        machine = QSysInfo::machineHostName().toUtf8();
    // Twelve hex digits are the first 48 bits of the hash. The same input gives the same id, so it
    // survives restarts without being stored.
    return QString::fromLatin1(
        QCryptographicHash::hash("quenvord\0" + machine, QCryptographicHash::Sha256)
            .toHex()
            .left(12));
}

// Produces warnings and not failures, since a service started by hand may well read files that the
// unit cannot.
QStringList unreadableByTheUnit(const Config& config)
{
    QStringList warnings;
    for (const SecretFile& secret : config.secretFiles) {
        // The service manager hands credentials to the unit itself, so the permissions of the
        // source file do not matter here.
        if (secret.credential)
            continue;
        const QString why = whyTheUnitCannotRead(secret.path);
        if (why.isEmpty())
            continue;
        warnings << ConfigError{config.fileName, secret.line,
                                QStringLiteral("warning: the %1 %2 %3, so the system unit, which "
                                               "runs as a dynamic user, cannot read it; put it in "
                                               "/etc/credstore/NAME and give credential:NAME "
                                               "instead (see quenvord.conf(5))")
                                    .arg(secret.what, secret.path, why)}
                        .text();
    }
    return warnings;
}

bool isLoopback(const QHostAddress& address)
{
    return address.isLoopback();
}

bool PduSettings::allows(const QHostAddress& peer) const
{
    // An IPv4 client on a dual-stack socket is matched as IPv4.
    bool mapped = false;
    const quint32 ipv4 = peer.toIPv4Address(&mapped);
    const QHostAddress address = mapped ? QHostAddress(ipv4) : peer;
    // Without a list only loopback gets in. Once there is one it alone counts, so local clients
    // then need an entry of their own, such as 127.0.0.1.
    if (allow.isEmpty())
        return isLoopback(address);
    return std::any_of(allow.cbegin(), allow.cend(), [&](const QPair<QHostAddress, int>& subnet) {
        return address.isInSubnet(subnet);
    });
}

} // namespace quenvor::service
