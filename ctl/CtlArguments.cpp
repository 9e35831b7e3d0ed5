#include "CtlArguments.h"

#include <QRandomGenerator>

#include <algorithm>
#include <limits>
#include <optional>

namespace quenvor::ctl {

namespace {

const QString ActionsHelp = QStringLiteral(
    "Switches the relays of a 16-channel relay board, on a serial port or through quenvord.\n"
    "\n"
    "Modes:\n"
    "  quenvorctl [-p PORT] [-v] [--wait TIME] ACTION...      on a serial port\n"
    "  quenvorctl -p PORT --type TYPE [--address N] [--relays N] ACTION... [get]\n"
    "                                                         a board of another type, in its\n"
    "                                  own frames: lcus, kmtronic, numato, modbus-rtu (or\n"
    "                                  standard); get reads it back where it can answer\n"
    "  quenvorctl list                                        print the serial ports\n"
    "  quenvorctl --url URL [--board NAME] [--token-file FILE] [-v] ACTION...\n"
    "                                                         through quenvord's HTTP API\n"
    "  quenvorctl make-token                                  print a new token for quenvord\n"
    "                                  (URL-safe, so that http://x:TOKEN@host works)\n"
    "\n"
    "Actions, carried out in order (on a port, over one open of it). N is a relay, 1 to 16,\n"
    "or a list and ranges of them such as 1-4,7 (one after another, in that order):\n"
    "  on N         switch relay N on\n"
    "  off N        switch relay N off\n"
    "  all-on       switch all relays on\n"
    "  all-off      switch all relays off\n"
    "  pulse N TIME switch relay N on, wait TIME, switch it off\n"
    "  cycle N TIME power cycle: switch relay N off, wait TIME, switch it on\n"
    "  toggle N     through the service only: switch relay N to its other state\n"
    "  get [--json] through the service only: print the board's link and relays\n"
    "  set N=on|off...  through the service only: switch several relays in one request\n"
    "  history [N]  through the service only: the board's last changes (of relay N),\n"
    "               newest first\n"
    "The board never answers, so only quenvord knows the relays' states: get, toggle, set\n"
    "and history need --url.\n"
    "\n"
    "TIME: 500ms, 2s, 5m or 1h; a bare number is milliseconds for pulse and cycle and\n"
    "seconds for --wait.\n"
    "\n"
    "Through the service (--url URL, or QUENVOR_URL set and no -p):\n"
    "  --url URL          the service, such as http://127.0.0.1:8417\n"
    "  --board NAME       the board's name, when the service has several\n"
    "  --token-file FILE  read the token from FILE\n"
    "  --cacert FILE      trust the CA certificate(s) in FILE for https://\n"
    "  --json             get, history: print the service's JSON\n"
    "  --utc              get, history: print times in UTC (default: local time)\n"
    "  --lease TIME       on N: keep the relay on only while quenvorctl runs; it renews the\n"
    "                     lease every TIME/3 (TIME 1s or more, with its unit) until\n"
    "                     SIGINT or SIGTERM, then exits 0 and lets the lease lapse: the\n"
    "                     service switches the relay off TIME after the last renewal\n"
    "  -v                 print each request and the service's answer\n"
    "\n"
    "Environment:\n"
    "  QUENVOR_URL    the service's URL when neither --url nor -p is given\n"
    "  QUENVOR_BOARD  the board's name, unless --board is given\n"
    "  QUENVOR_TOKEN  the token sent to the service, unless --token-file is given\n"
    "  SSL_CERT_FILE  CA certificates to trust for https://, unless --cacert is given\n"
    "\n");

const QString ExitStatusText = QStringLiteral(
    "Exit status:\n"
    "  0      done; also a lease held until SIGINT or SIGTERM and then let go\n"
    "  1      the output could not be written (the actions were carried out)\n"
    "  2      bad usage, or the service refused the request (token, board, interlock)\n"
    "  3      the port or the service failed or is out of reach, or the board's link is\n"
    "         down; commands may not have been sent (the message says how many)\n"
    "  128+N  ended by signal N\n");

// "-5" is a negative number, not an option named 5: it is passed on so that the action that
// reads it can say what is wrong.
const QChar NegativeMark(0x2212);

bool IsNegativeNumber(const QString& word)
{
    return word.size() > 1 && word[0] == u'-' &&
           std::all_of(word.begin() + 1, word.end(),
                       [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Plain decimal digits only: no sign, no spaces. Nine digits keep it inside an int.
std::optional<int> ReadCount(const QString& word)
{
    if (word.isEmpty() || word.size() > 9 ||
        !std::all_of(word.begin(), word.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    return word.toInt();
}

} // namespace

CtlArguments::CtlArguments()
    : port_({QStringLiteral("p"), QStringLiteral("port")},
            QStringLiteral("The port: COMn, a name under /dev such as ttyUSB0 or pts/4, or a "
                           "full /dev path. Default: COM1."),
            QStringLiteral("PORT")),
      verbose_({QStringLiteral("v"), QStringLiteral("verbose")},
               QStringLiteral("Print each command sent, as text and in hex.")),
      wait_(QStringLiteral("wait"),
            QStringLiteral("When another program holds the port, wait up to TIME (such as 30s; "
                           "a bare number is seconds) for it to let go. Default: fail at once."),
            QStringLiteral("TIME")),
      type_(QStringLiteral("type"),
            QStringLiteral("The board's type on the port: standard (default), lcus, kmtronic, "
                           "numato or modbus-rtu, driven in its own frames."),
            QStringLiteral("TYPE")),
      address_(QStringLiteral("address"),
               QStringLiteral("With --type modbus-rtu: the board's address, 1 to 247 (default 1)."),
               QStringLiteral("N")),
      relays_(QStringLiteral("relays"),
              QStringLiteral("With --type: how many relays the board has (default: the type's)."),
              QStringLiteral("N")),
      help_({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")),
      version_(QStringLiteral("version"), QStringLiteral("Show the version."))
{
    parser_.setApplicationDescription(ActionsHelp + ExitStatusText);
    parser_.addOption(port_);
    parser_.addOption(verbose_);
    parser_.addOption(wait_);
    parser_.addOption(type_);
    parser_.addOption(address_);
    parser_.addOption(relays_);
    parser_.addOption(help_);
    parser_.addOption(version_);
    parser_.addPositionalArgument(QStringLiteral("ACTION"), QStringLiteral("See above."),
                                  QStringLiteral("ACTION..."));
}

QString CtlArguments::ReadBoardType(CtlRequest& request, QStringList& words) const
{
    const auto number = [this](const QCommandLineOption& option, int low, int high, int& into) {
        const std::optional<int> value =
            ReadCount(QString(parser_.value(option)).replace(NegativeMark, u'-'));
        if (!value || *value < low || *value > high)
            return QStringLiteral("--%1 must be %2 to %3, not \"%4\"")
                .arg(option.names().constFirst())
                .arg(low)
                .arg(high)
                .arg(QString(parser_.value(option)).replace(NegativeMark, u'-'));
        into = *value;
        return QString();
    };
    if (!parser_.isSet(type_)) {
        if (parser_.isSet(address_) || parser_.isSet(relays_))
            return QStringLiteral("--address and --relays go with --type");
        return {};
    }
    request.type = parser_.value(type_);
    if (parser_.isSet(address_)) {
        if (const QString problem = number(address_, 1, 247, request.address); !problem.isEmpty())
            return problem;
    }
    if (parser_.isSet(relays_)) {
        if (const QString problem = number(relays_, 1, 32, request.relays); !problem.isEmpty())
            return problem;
    }
    // A board that can answer is read back on the port: "get" after the actions.
    const qsizetype get = words.indexOf(QStringLiteral("get"));
    if (get >= 0) {
        if (get != words.size() - 1)
            return QStringLiteral("get goes last, after the actions");
        request.get = true;
        words.removeLast();
    }
    return {};
}

CtlRequest CtlArguments::Parse(const QStringList& arguments)
{
    CtlRequest request;
    QStringList shielded = arguments;
    for (qsizetype i = 1; i < shielded.size(); ++i)
        if (IsNegativeNumber(shielded[i]))
            shielded[i] = NegativeMark + shielded[i].mid(1);
    if (!parser_.parse(shielded)) {
        request.error = parser_.errorText();
        return request;
    }
    if (parser_.isSet(help_)) {
        request.mode = CtlMode::Help;
        return request;
    }
    if (parser_.isSet(version_)) {
        request.mode = CtlMode::Version;
        return request;
    }
    request.verbose = parser_.isSet(verbose_);
    if (parser_.isSet(port_)) {
        request.port = parser_.value(port_).toLocal8Bit();
        if (request.port.isEmpty()) {
            request.error = QStringLiteral("the port name is empty");
            return request;
        }
    }
    if (parser_.isSet(wait_)) {
        const std::optional<std::chrono::milliseconds> wait =
            ReadDuration(parser_.value(wait_), std::chrono::seconds(1));
        if (!wait) {
            request.error = QStringLiteral("--wait takes a time such as 30s, 500ms or 2m (a bare "
                                           "number is seconds), not \"%1\"")
                                .arg(parser_.value(wait_).replace(NegativeMark, u'-'));
            return request;
        }
        request.wait = *wait;
    }
    QStringList words = parser_.positionalArguments();
    if (const QString problem = ReadBoardType(request, words); !problem.isEmpty()) {
        request.error = problem;
        return request;
    }
    if (request.get && words.isEmpty()) {
        request.mode = CtlMode::Send;
        return request;
    }
    if (words == QStringList{QStringLiteral("list")}) {
        request.mode = CtlMode::List;
        return request;
    }
    if (words == QStringList{QStringLiteral("make-token")}) {
        request.mode = CtlMode::MakeToken;
        return request;
    }
    for (const QString& word : words) {
        if (const QString reason = ServiceOnlyReason(word); !reason.isEmpty()) {
            request.error = reason;
            return request;
        }
    }
    request.error = ReadActions(words, request.actions);
    if (request.error.isEmpty())
        request.mode = CtlMode::Send;
    return request;
}

QString UsageLine()
{
    return QStringLiteral(
        "usage: quenvorctl [-p PORT [--type TYPE [--address N]]] [-v] [--wait TIME] ACTION... "
        "| quenvorctl list  "
        "(ACTION: on N, off N, all-on, all-off, pulse N TIME, cycle N TIME; see --help)");
}

QString ReadActions(const QStringList& words, std::vector<CtlAction>& actions, RelayNumber last)
{
    if (words.isEmpty())
        return QStringLiteral("no action given");
    for (qsizetype i = 0; i < words.size();) {
        const QString& word = words[i++];
        if (word == u"all-on" || word == u"all-off") {
            CtlAction action;
            action.kind = word == u"all-on" ? ActionKind::AllOn : ActionKind::AllOff;
            actions.push_back(action);
            continue;
        }
        static const QList<std::pair<QString, ActionKind>> perRelay = {
            {QStringLiteral("on"), ActionKind::On},
            {QStringLiteral("off"), ActionKind::Off},
            {QStringLiteral("pulse"), ActionKind::Pulse},
            {QStringLiteral("cycle"), ActionKind::Cycle},
            {QStringLiteral("toggle"), ActionKind::Toggle},
        };
        const auto known = std::find_if(perRelay.begin(), perRelay.end(),
                                        [&word](const auto& entry) { return entry.first == word; });
        if (known == perRelay.end()) {
            if (word == u"list")
                return QStringLiteral("list takes no actions with it");
            if (word == u"make-token")
                return QStringLiteral("make-token takes no actions with it");
            return QStringLiteral("unknown action \"%1\"")
                .arg(QString(word).replace(NegativeMark, u'-'));
        }
        CtlAction action;
        action.kind = known->second;
        if (i == words.size())
            return QStringLiteral("%1 needs a relay number, such as %1 5 or %1 1-4,7").arg(word);
        std::vector<RelayNumber> relays;
        if (const QString problem = ReadRelays(words[i++], relays, last); !problem.isEmpty())
            return problem;
        if (action.kind == ActionKind::Pulse || action.kind == ActionKind::Cycle) {
            if (i == words.size())
                return QStringLiteral("%1 needs a time, such as %1 %2 500ms")
                    .arg(word, words[i - 1]);
            const QString text = QString(words[i++]).replace(NegativeMark, u'-');
            const std::optional<std::chrono::milliseconds> hold =
                ReadDuration(text, std::chrono::milliseconds(1));
            if (text.startsWith(u'-') || (hold && hold->count() == 0))
                return QStringLiteral("a %1's time must be above zero").arg(word);
            if (!hold)
                return QStringLiteral("%1 takes a time such as 500ms, 2s or 5m (a bare number is "
                                      "milliseconds), not \"%2\"")
                    .arg(word, text);
            action.hold = *hold;
        }
        for (const RelayNumber relay : relays) {
            action.relay = relay;
            actions.push_back(action);
        }
    }
    return {};
}

std::optional<std::chrono::milliseconds> ReadDuration(const QString& text,
                                                      std::optional<std::chrono::milliseconds> bare)
{
    static const QList<std::pair<QString, std::chrono::milliseconds>> units = {
        {QStringLiteral("ms"), std::chrono::milliseconds(1)},
        {QStringLiteral("s"), std::chrono::seconds(1)},
        {QStringLiteral("m"), std::chrono::minutes(1)},
        {QStringLiteral("h"), std::chrono::hours(1)},
    };
    // What a Qt timer can wait in one go, so that no caller has to split a wait.
    static constexpr std::chrono::milliseconds Longest{std::numeric_limits<int>::max()};
    const auto within = [](std::chrono::milliseconds time) {
        return time <= Longest ? std::optional(time) : std::nullopt;
    };
    if (bare) {
        if (const std::optional<int> count = ReadCount(text))
            return within(*count * *bare);
    }
    for (const auto& [unit, size] : units) {
        if (!text.endsWith(unit))
            continue;
        const std::optional<int> count = ReadCount(text.chopped(unit.size()));
        // "30m" also ends in "m" after "ms" was tried; a count that is not digits is no match.
        if (!count)
            continue;
        return within(*count * size);
    }
    return std::nullopt;
}

QString ReadRelays(const QString& word, std::vector<RelayNumber>& relays, RelayNumber last)
{
    const QString shown = QString(word).replace(NegativeMark, u'-');
    const auto where = [&shown](const QString& part) {
        return part == shown ? QString() : QStringLiteral(" in \"%1\"").arg(shown);
    };
    const auto relayOf = [last](const QString& part) -> std::optional<RelayNumber> {
        const std::optional<int> number = ReadCount(part);
        if (!number || *number < FirstRelay || *number > last)
            return std::nullopt;
        return RelayNumber(*number);
    };
    std::vector<RelayNumber> read;
    for (const QString& part : shown.split(u',')) {
        if (part.isEmpty())
            return QStringLiteral("\"%1\" has an empty part: write relays as 5, 1-4 or 1-4,7")
                .arg(shown);
        const QStringList ends = part.split(u'-');
        if (part.startsWith(u'-'))
            return QStringLiteral("relay must be %1 to %2, not \"%3\"%4")
                .arg(FirstRelay)
                .arg(last)
                .arg(part, where(part));
        if (ends.size() > 2 || (ends.size() == 2 && (ends[0].isEmpty() || ends[1].isEmpty())))
            return QStringLiteral("\"%1\" is not a range: write it as FIRST-LAST, such as 1-4%2")
                .arg(part, where(part));
        std::optional<RelayNumber> first;
        for (const QString& end : ends) {
            const std::optional<RelayNumber> relay = relayOf(end);
            if (!relay)
                return QStringLiteral("relay must be %1 to %2, not \"%3\"%4")
                    .arg(FirstRelay)
                    .arg(last)
                    .arg(end, where(end));
            if (!first)
                first = relay;
        }
        const RelayNumber last = *relayOf(ends.last());
        if (last < *first)
            return QStringLiteral("the range \"%1\" runs backwards: write %2-%3%4")
                .arg(part)
                .arg(last)
                .arg(*first)
                .arg(where(part));
        for (RelayNumber relay = *first; relay <= last; ++relay)
            read.push_back(relay);
    }
    relays.insert(relays.end(), read.begin(), read.end());
    return {};
}

QString ExitStatusHelp()
{
    return ExitStatusText;
}

QString ServiceOnlyReason(const QString& word)
{
    static const QList<std::pair<QString, QString>> serviceOnly = {
        {QStringLiteral("get"), QStringLiteral("get")},
        {QStringLiteral("toggle"), QStringLiteral("toggle N")},
        {QStringLiteral("history"), QStringLiteral("history")},
    };
    // set is one request that the service checks whole; on a port, on and off do the same.
    if (word == u"set")
        return QStringLiteral("set works through quenvord only; on a port write on N and off N "
                              "instead, or use quenvorctl --url http://HOST:8417 set N=on (or set "
                              "QUENVOR_URL)");
    for (const auto& [name, example] : serviceOnly) {
        if (word == name)
            return QStringLiteral("%1 works through quenvord only: the board never answers, so "
                                  "only the service knows the relays' states; use quenvorctl "
                                  "--url http://HOST:8417 %2 (or set QUENVOR_URL)")
                .arg(name, example);
    }
    return {};
}

QByteArray MakeToken()
{
    // Base64url of 32 bytes: 43 characters, 256 bits.
    QByteArray random(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()),
                                          random.size() / qsizetype(sizeof(quint32)));
    return random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QStringList PortListLines(const std::vector<SerialPortEntry>& ports)
{
    QStringList lines;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        QString line = QStringLiteral("COM%1  %2").arg(i + 1).arg(DescribePort(ports[i]));
        if (!ports[i].serialNumber.isEmpty())
            line += QStringLiteral(", serial ") + ports[i].serialNumber;
        lines << line;
    }
    return lines;
}

} // namespace quenvor::ctl
