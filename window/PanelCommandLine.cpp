#include "PanelCommandLine.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>

namespace quenvor {

namespace {

// The port name buffer's room, its terminating NUL aside.
constexpr qsizetype PortNameRoom = 15;
// A token is a few dozen characters; a file far larger is the wrong file.
constexpr qint64 MaxTokenFileBytes = 4096;

const char* const HelpText =
    "Usage: quenvor [options]\n"
    "The control panel for a sixteen-channel serial relay board.\n"
    "\n"
    "Options:\n"
    "  -p, --port NAME      Open NAME at start instead of COM1: COM1 to COM9, a device\n"
    "                       such as ttyUSB0, or a path under /dev.\n"
    "  --service URL        Drive a board that quenvord holds, through its API at URL\n"
    "                       (such as http://127.0.0.1:8080), instead of a port.\n"
    "  --board NAME         The service's board to drive (default: its first).\n"
    "  --token-file FILE    Read the service's token from FILE (default: the\n"
    "                       QUENVOR_TOKEN environment variable).\n"
    "  -h, --help           Show this help.\n"
    "  --version            Show the version.\n"
    "\n"
    "Exit status: 0 when the window is closed, or for --help and --version; 2 for a bad\n"
    "command line. See quenvor(1).\n";

PanelCommandLine refuse(const QString& why)
{
    PanelCommandLine line;
    line.action = PanelCommandLine::Action::Refuse;
    line.exitStatus = BadCommandLine;
    line.text = QStringLiteral("quenvor: %1; see quenvor --help\n").arg(why);
    return line;
}

} // namespace

PanelCommandLine ParsePanelCommandLine(const QStringList& arguments, const QString& version,
                                       const QByteArray& environmentToken)
{
    QCommandLineParser parser;
    // "-reverse" is one unknown option, not seven letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")}, {},
                                        QStringLiteral("NAME"));
    const QCommandLineOption serviceOption(QStringLiteral("service"), {}, QStringLiteral("URL"));
    const QCommandLineOption boardOption(QStringLiteral("board"), {}, QStringLiteral("NAME"));
    const QCommandLineOption tokenOption(QStringLiteral("token-file"), {}, QStringLiteral("FILE"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringLiteral("version"));
    parser.addOptions(
        {portOption, serviceOption, boardOption, tokenOption, helpOption, versionOption});
    if (!parser.parse(arguments)) {
        // Named as it was typed, dashes and all.
        for (const QString& name : parser.unknownOptionNames()) {
            for (const QString& argument : arguments.mid(1)) {
                const QString option = argument.section(u'=', 0, 0);
                const QStringView bare = QStringView(option).mid(option.startsWith(u"--") ? 2 : 1);
                if (option.startsWith(u'-') && bare == name)
                    return refuse(QStringLiteral("unknown option \"%1\"").arg(option));
            }
        }
        QString why = parser.errorText();
        if (why.endsWith(u'.'))
            why.chop(1);
        return refuse(why.left(1).toLower() + why.mid(1));
    }

    PanelCommandLine line;
    if (parser.isSet(helpOption)) {
        line.action = PanelCommandLine::Action::Help;
        line.text = QString::fromLatin1(HelpText);
        return line;
    }
    if (parser.isSet(versionOption)) {
        line.action = PanelCommandLine::Action::Version;
        line.text = QStringLiteral("quenvor %1\n").arg(version);
        return line;
    }
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument \"%1\"")
                          .arg(parser.positionalArguments().constFirst()));
    for (const QCommandLineOption* option :
         {&portOption, &serviceOption, &boardOption, &tokenOption}) {
        if (parser.values(*option).size() > 1)
            return refuse(QStringLiteral("--%1 is given twice").arg(option->names().constLast()));
    }

    if (parser.isSet(portOption)) {
        if (parser.isSet(serviceOption))
            return refuse(QStringLiteral("--port and --service do not go together: the service "
                                         "holds its board's port"));
        QString name = parser.value(portOption);
        // A long stable name (/dev/serial/by-id/...) is kept by what it points at.
        if (name.size() > PortNameRoom && name.startsWith(u'/')) {
            const QString device = QFileInfo(name).canonicalFilePath();
            if (!device.isEmpty())
                name = device;
        }
        if (name.isEmpty())
            return refuse(QStringLiteral("--port needs a name, such as COM2 or ttyUSB0"));
        const QByteArray bytes = name.toLatin1();
        if (bytes.size() > PortNameRoom || bytes.contains('\0') ||
            QString::fromLatin1(bytes) != name)
            return refuse(QStringLiteral("the port name \"%1\" is longer than %2 characters or "
                                         "not plain text")
                              .arg(name)
                              .arg(PortNameRoom));
        line.port = bytes;
    }

    const bool serviceOnly = parser.isSet(boardOption) || parser.isSet(tokenOption);
    if (serviceOnly && !parser.isSet(serviceOption))
        return refuse(QStringLiteral("--board and --token-file go with --service URL"));
    if (parser.isSet(serviceOption)) {
        const QUrl url = QUrl::fromUserInput(parser.value(serviceOption));
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme() != u"http" && url.scheme() != u"https"))
            return refuse(QStringLiteral("--service needs an http:// or https:// URL, such as "
                                         "http://127.0.0.1:8080, not \"%1\"")
                              .arg(parser.value(serviceOption)));
        line.service = url;
        line.board = parser.value(boardOption);
        line.token = environmentToken.trimmed();
        // http://user:TOKEN@host, as curl and labgrid are given it: the password is the token.
        if (!url.password().isEmpty()) {
            line.token = url.password().toUtf8();
            line.service.setUserInfo({});
        }
        if (parser.isSet(tokenOption)) {
            QFile file(parser.value(tokenOption));
            if (!file.open(QIODevice::ReadOnly))
                return refuse(QStringLiteral("cannot read the token file %1: %2")
                                  .arg(file.fileName(), file.errorString()));
            const QByteArray token = file.read(MaxTokenFileBytes + 1).trimmed();
            if (token.isEmpty() || token.size() > MaxTokenFileBytes || token.contains('\n'))
                return refuse(QStringLiteral("the token file %1 does not hold one token")
                                  .arg(file.fileName()));
            line.token = token;
        }
    }
    return line;
}

} // namespace quenvor
