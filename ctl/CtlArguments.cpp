#include "CtlArguments.h"

#include <algorithm>
#include <optional>

namespace quenvor::ctl {

namespace {

const QString ActionsHelp = QStringLiteral(
    "Switches the relays of a 16-channel relay board, on a serial port or through quenvord.\n"
    "\n"
    "Modes:\n"
    "  quenvorctl [-p PORT] [-v] [--wait SECONDS] ACTION...   on a serial port\n"
    "  quenvorctl list                                        print the serial ports\n"
    "  quenvorctl --url URL [--board NAME] [--token-file FILE] [-v] ACTION...\n"
    "                                                         through quenvord's HTTP API\n"
    "\n"
    "Actions, carried out in order (on a port, over one open of it):\n"
    "  on N         switch relay N (1 to 16) on\n"
    "  off N        switch relay N off\n"
    "  all-on       switch all relays on\n"
    "  all-off      switch all relays off\n"
    "  pulse N MS   switch relay N on, wait MS milliseconds (1 or more), switch it off\n"
    "  cycle N MS   power cycle: switch relay N off, wait MS milliseconds, switch it on\n"
    "  get [--json] through the service only: print the board's link and relays\n"
    "  set N=on|off...  through the service only: switch several relays in one request\n"
    "  history [N]  through the service only: the board's last changes (of relay N),\n"
    "               newest first\n"
    "\n"
    "Through the service (--url URL, or QUENVOR_URL set and no -p):\n"
    "  --url URL          the service, such as http://127.0.0.1:8417\n"
    "  --board NAME       the board's name, when the service has several\n"
    "  --token-file FILE  read the token from FILE\n"
    "  --json             get, history: print the service's JSON\n"
    "  --lease TIME       on N: keep the relay on only while quenvorctl runs; it renews the\n"
    "                     lease every TIME/3 (TIME such as 30s, 1 s or more) until\n"
    "                     SIGINT or SIGTERM, then exits 0 and lets the lease lapse: the\n"
    "                     service switches the relay off TIME after the last renewal\n"
    "  -v                 print each request and the service's answer\n"
    "\n"
    "Environment:\n"
    "  QUENVOR_URL    the service's URL when neither --url nor -p is given\n"
    "  QUENVOR_TOKEN  the token sent to the service, unless --token-file is given\n"
    "\n"
    "Exit status: 0 done, 1 the output could not be written (the actions were\n"
    "carried out), 2 bad usage (or, through the service, refused), 3 the port or the\n"
    "service failed, or commands were not sent, 128 + N ended by signal N.");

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
            QStringLiteral("When another program holds the port, wait up to SECONDS for it to "
                           "let go. Default: fail at once."),
            QStringLiteral("SECONDS")),
      help_({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")),
      version_(QStringLiteral("version"), QStringLiteral("Show the version."))
{
    parser_.setApplicationDescription(ActionsHelp);
    parser_.addOption(port_);
    parser_.addOption(verbose_);
    parser_.addOption(wait_);
    parser_.addOption(help_);
    parser_.addOption(version_);
    parser_.addPositionalArgument(QStringLiteral("ACTION"), QStringLiteral("See above."),
                                  QStringLiteral("ACTION..."));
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
        const std::optional<int> seconds = ReadCount(parser_.value(wait_));
        if (!seconds) {
            request.error = QStringLiteral("--wait takes a whole number of seconds, not \"%1\"")
                                .arg(parser_.value(wait_).replace(NegativeMark, u'-'));
            return request;
        }
        request.wait = std::chrono::seconds(*seconds);
    }
    const QStringList words = parser_.positionalArguments();
    if (words == QStringList{QStringLiteral("list")}) {
        request.mode = CtlMode::List;
        return request;
    }
    request.error = ReadActions(words, request.actions);
    if (request.error.isEmpty())
        request.mode = CtlMode::Send;
    return request;
}

QString UsageLine()
{
    return QStringLiteral(
        "usage: quenvorctl [-p PORT] [-v] [--wait SECONDS] ACTION... | quenvorctl list  "
        "(ACTION: on N, off N, all-on, all-off, pulse N MS, cycle N MS; see --help)");
}

QString ReadActions(const QStringList& words, std::vector<CtlAction>& actions)
{
    if (words.isEmpty())
        return QStringLiteral("no action given");
    for (qsizetype i = 0; i < words.size();) {
        const QString& word = words[i++];
        CtlAction action;
        if (word == u"all-on" || word == u"all-off") {
            action.kind = word == u"all-on" ? ActionKind::AllOn : ActionKind::AllOff;
        } else if (word == u"on" || word == u"off" || word == u"pulse" || word == u"cycle") {
            action.kind = word == u"on"      ? ActionKind::On
                          : word == u"off"   ? ActionKind::Off
                          : word == u"pulse" ? ActionKind::Pulse
                                             : ActionKind::Cycle;
            if (i == words.size())
                return QStringLiteral("%1 needs a relay number").arg(word);
            const std::optional<int> relay = ReadCount(words[i]);
            if (!relay || *relay < FirstRelay || *relay > LastRelay)
                return QStringLiteral("relay must be %1 to %2").arg(FirstRelay).arg(LastRelay);
            action.relay = *relay;
            ++i;
            if (action.kind == ActionKind::Pulse || action.kind == ActionKind::Cycle) {
                if (i == words.size())
                    return QStringLiteral("%1 needs a time in milliseconds").arg(word);
                const std::optional<int> hold = ReadCount(words[i]);
                if (words[i].startsWith(NegativeMark) || (hold && *hold == 0))
                    return QStringLiteral("milliseconds must be positive");
                if (!hold)
                    return QStringLiteral("not a time in milliseconds: \"%1\"").arg(words[i]);
                action.hold = std::chrono::milliseconds(*hold);
                ++i;
            }
        } else if (word == u"list") {
            return QStringLiteral("list takes no actions with it");
        } else {
            return QStringLiteral("unknown action \"%1\"").arg(word);
        }
        actions.push_back(action);
    }
    return {};
}

std::optional<std::chrono::milliseconds> ReadDuration(const QString& text)
{
    static const QList<std::pair<QString, std::chrono::milliseconds>> units = {
        {QStringLiteral("ms"), std::chrono::milliseconds(1)},
        {QStringLiteral("s"), std::chrono::seconds(1)},
        {QStringLiteral("m"), std::chrono::minutes(1)},
        {QStringLiteral("h"), std::chrono::hours(1)},
    };
    for (const auto& [unit, size] : units) {
        if (!text.endsWith(unit))
            continue;
        const std::optional<int> count = ReadCount(text.chopped(unit.size()));
        // "30m" also ends in "m" after "ms" was tried; a count that is not digits is no match.
        if (!count)
            continue;
        return *count * size;
    }
    return std::nullopt;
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
