#include "VirtualBoard.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>

#include "PortNames.h"
#include "SerialLine.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quenvor {

namespace {

void Write(const QByteArray& text)
{
    const bool written = std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout) ==
                             std::size_t(text.size()) &&
                         std::fflush(stdout) == 0;
    // Nobody reads any more: the board has nothing left to do.
    if (!written)
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
}

// As people write it, "9600 7E1", with any flow control named; <termios.h> has the kernel's
// own flag values on Linux.
QString DescribeLine(const LineState& line)
{
    const QString speed = line.ispeed == line.ospeed
                              ? QString::number(line.ospeed)
                              : QStringLiteral("%1/%2").arg(line.ispeed).arg(line.ospeed);
    int dataBits = 8;
    switch (line.cflag & CSIZE) {
    case CS5:
        dataBits = 5;
        break;
    case CS6:
        dataBits = 6;
        break;
    case CS7:
        dataBits = 7;
        break;
    default:
        break;
    }
    const char parity = (line.cflag & PARENB) == 0 ? 'N' : (line.cflag & PARODD) ? 'O' : 'E';
    QString text = QStringLiteral("%1 %2%3%4")
                       .arg(speed)
                       .arg(dataBits)
                       .arg(QLatin1Char(parity))
                       .arg((line.cflag & CSTOPB) ? 2 : 1);
    if (line.cflag & CRTSCTS)
        text += QStringLiteral(" with RTS/CTS");
    if (line.iflag & (IXON | IXOFF))
        text += QStringLiteral(" with XON/XOFF");
    return text;
}

} // namespace

VirtualBoard::VirtualBoard(BoardDisplay display, QObject* parent)
    : QObject(parent), display_(display)
{
}

VirtualBoard::~VirtualBoard()
{
    Close();
    // Only our own link: another board may have taken the path since.
    if (!link_.isEmpty() &&
        QFile::symLinkTarget(link_) == QStringLiteral("/dev/") + QString::fromLatin1(portName_))
        (void)QFile::remove(link_);
}

void VirtualBoard::Close()
{
    readable_.reset();
    paceTimer_.stop();
    if (port_ >= 0)
        ::close(port_);
    if (master_ >= 0)
        ::close(master_);
    port_ = -1;
    master_ = -1;
}

QString VirtualBoard::KeepLink(const QString& path)
{
    const QFileInfo existing(path);
    if (existing.exists() && !existing.isSymLink())
        return QStringLiteral("%1 exists and is not a symbolic link").arg(path);
    link_ = path;
    return PointLink();
}

QString VirtualBoard::PointLink()
{
    if (link_.isEmpty())
        return {};
    // A new link beside the old, then renamed over it: a reader sees one pty or the other.
    const QByteArray target = "/dev/" + portName_;
    const QByteArray path = QFile::encodeName(link_);
    const QByteArray fresh = path + ".new" + QByteArray::number(qint64(::getpid()));
    (void)::unlink(fresh.constData());
    if (::symlink(target.constData(), fresh.constData()) != 0 ||
        ::rename(fresh.constData(), path.constData()) != 0) {
        const int error = errno;
        (void)::unlink(fresh.constData());
        return QString::fromLocal8Bit(std::strerror(error));
    }
    return {};
}

QString VirtualBoard::Replug()
{
    Close();
    decoder_ = FrameDecoder();
    if (const QString problem = Open(); !problem.isEmpty())
        return problem;
    if (const QString problem = PointLink(); !problem.isEmpty())
        return problem;
    if (display_ == BoardDisplay::Live) {
        Write("\nReplugged on " + portName_ + ".\n");
        Redraw();
    } else {
        Write(portName_ + '\n');
    }
    return {};
}

QString VirtualBoard::Open()
{
    char path[128] = {};
    // Holding the port side open keeps the pair alive between the programs that open it, and
    // keeps the master from reporting a hang-up each time one of them closes it.
    if (::openpty(&master_, &port_, path, nullptr, nullptr) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(port_, F_SETFD, FD_CLOEXEC);
    portName_ = QByteArray(path);
    if (portName_.startsWith("/dev/"))
        portName_.remove(0, 5);
    readable_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
    connect(readable_.get(), &QSocketNotifier::activated, this, &VirtualBoard::ReadCommands);
    return {};
}

void VirtualBoard::Start()
{
    if (portName_.size() > PortNameLimit)
        std::fprintf(stderr,
                     "quenvor-board: warning: the port selector keeps %d characters of a name; "
                     "%s is longer (quenvorctl takes it)\n",
                     int(PortNameLimit), portName_.constData());
    // Typed letter by letter, the panel opens every shorter name on the way; one that is another
    // terminal would be opened, and sent to, for that moment.
    for (qsizetype length = 1; length < portName_.size(); ++length) {
        const QByteArray shorter = portName_.left(length);
        struct stat info {};
        if (::stat(("/dev/" + shorter).constData(), &info) == 0 && S_ISCHR(info.st_mode)) {
            std::fprintf(stderr,
                         "quenvor-board: warning: typed letter by letter, %s passes through %s, "
                         "another terminal, which the panel would open on the way; paste the "
                         "name instead\n",
                         portName_.constData(), shorter.constData());
            break;
        }
    }
    if (display_ != BoardDisplay::Live) {
        Write(portName_ + '\n');
        return;
    }
    Write("Relay board on " + portName_ + ": type " + portName_ +
          " into the port selector, or run quenvorctl -p " + portName_ + " on 1. Ctrl+C ends.\n");
    Redraw();
}

void VirtualBoard::Stop()
{
    if (display_ == BoardDisplay::Live)
        Write("\n");
}

void VirtualBoard::SetRealPace(bool on)
{
    realPace_ = on;
    paceClock_.start();
    paceTimer_.setSingleShot(true);
    paceTimer_.setTimerType(Qt::PreciseTimer);
    connect(&paceTimer_, &QTimer::timeout, this, [this] {
        if (readable_)
            readable_->setEnabled(true);
    });
}

// How many bytes the line has delivered by now. On an idle line the first byte has only begun
// to arrive: bytes come one after another, each 10 bits at the line's baud.
qsizetype VirtualBoard::PacedBudget()
{
    const qint64 ByteNs = 10 * 1'000'000'000LL / BaudRate();
    const qint64 now = paceClock_.nsecsElapsed();
    // While bytes wait, the line has been busy all along and the count goes on from the last
    // byte taken; only an idle line starts afresh.
    if (!paceBehind_)
        lineFreeAtNs_ = std::max(lineFreeAtNs_, now);
    return qsizetype((now - lineFreeAtNs_) / ByteNs);
}

std::uint32_t VirtualBoard::BaudRate() const
{
    return persona_ ? persona_->type().line.baud : std::uint32_t(SerialLine::BaudRate);
}

void VirtualBoard::ReadCommands()
{
    const qint64 ByteNs = 10 * 1'000'000'000LL / BaudRate();
    qsizetype budget = realPace_ ? PacedBudget() : std::numeric_limits<qsizetype>::max();
    if (budget == 0) {
        // Nothing has fully arrived yet: look again when the next byte has.
        paceBehind_ = realPace_;
        readable_->setEnabled(false);
        paceTimer_.start(1);
        return;
    }
    QByteArray bytes;
    char chunk[512];
    while (budget > 0) {
        const ssize_t got =
            ::read(master_, chunk, size_t(std::min<qsizetype>(budget, qsizetype(sizeof chunk))));
        if (got <= 0)
            break;
        bytes.append(chunk, got);
        budget -= got;
        if (realPace_)
            lineFreeAtNs_ += got * ByteNs;
    }
    // Bytes still waiting keep arriving at the line's pace; once none wait, the line is idle
    // and the next command starts afresh, whenever it comes.
    int waiting = 0;
    paceBehind_ = realPace_ && budget == 0 && ::ioctl(master_, FIONREAD, &waiting) == 0 &&
                  waiting > 0;
    if (bytes.isEmpty())
        return;
    if (silent_) {
        if (display_ == BoardDisplay::Script)
            Write("silent: " + QByteArray::number(bytes.size()) + " bytes ignored\n");
        return;
    }
    CheckLine();
    if (persona_) {
        const BoardTurn turn = persona_->take(bytes);
        // A reply the line cannot take now is lost, as on a real line.
        if (!turn.reply.isEmpty())
            (void)::write(master_, turn.reply.constData(), size_t(turn.reply.size()));
        Show(turn);
        return;
    }
    for (const DecodedFrame& frame : decoder_.Feed(bytes))
        Show(frame);
}

// The pair passes bytes at any setting; a real board would read garbage unless the line is
// its own (14400 8N1 for today's board) when they come. Each wrong setting is reported once.
void VirtualBoard::CheckLine()
{
    // A USB CDC board takes any setting.
    if (persona_ && persona_->type().family == BoardFamily::Numato)
        return;
    LineState line;
    if (!ReadLineState(master_, line))
        return;
    if (IsEightNoneOne(line, BaudRate())) {
        reportedLine_.clear();
        return;
    }
    const QString described = DescribeLine(line);
    if (reportedLine_ == described)
        return;
    reportedLine_ = described;
    Warn(QStringLiteral("the line is %1, not %2 8N1").arg(described).arg(BaudRate()));
}

void VirtualBoard::SetPersona(std::unique_ptr<BoardPersona> persona)
{
    persona_ = std::move(persona);
}

QString VirtualBoard::AtTheBoard(const QString& line)
{
    const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    if (words.size() == 1 && (words[0] == u"silent" || words[0] == u"answer")) {
        silent_ = words[0] == u"silent";
        lastCommand_ =
            silent_ ? QStringLiteral("silent at the board") : QStringLiteral("answering again");
    } else if (words.size() == 2 && (words[0] == u"silent" || words[0] == u"answer")) {
        // One board of several on the line.
        const bool silent = words[0] == u"silent";
        bool ok = false;
        const int address = words[1].toInt(&ok);
        if (!ok || !persona_ || !persona_->silence(address, silent))
            return QStringLiteral("no board at address %1 here").arg(words[1]);
        lastCommand_ = QStringLiteral("address %1 %2")
                           .arg(address)
                           .arg(silent ? QStringLiteral("silent at the board")
                                       : QStringLiteral("answering again"));
    } else if ((words.size() == 2 || words.size() == 3) &&
               (words[0] == u"on" || words[0] == u"off")) {
        const bool on = words[0] == u"on";
        bool relayOk = false;
        bool addressOk = true;
        const int relay = words[1].toInt(&relayOk);
        const int address = words.size() == 3 ? words[2].toInt(&addressOk) : 0;
        if (!relayOk || !addressOk)
            return QStringLiteral("not a relay: \"%1\"").arg(line);
        if (persona_) {
            if (!persona_->press(address, relay, on))
                return QStringLiteral("no relay %1 there").arg(relay);
        } else if (relay >= FirstRelay && relay <= LastRelay && address == 0) {
            relays_[std::size_t(relay - FirstRelay)] = on;
        } else {
            return QStringLiteral("no relay %1 there").arg(relay);
        }
        lastCommand_ = QStringLiteral("relay %1 %2 at the board")
                           .arg(relay)
                           .arg(on ? QStringLiteral("on") : QStringLiteral("off"));
    } else {
        return QStringLiteral("not understood: \"%1\" (on N, off N, silent, answer, silent "
                              "ADDRESS, answer ADDRESS)")
            .arg(line);
    }
    if (display_ == BoardDisplay::Script)
        Write(lastCommand_.toLatin1() + '\n');
    else if (display_ == BoardDisplay::Live)
        Redraw();
    return {};
}

void VirtualBoard::Show(const BoardTurn& turn)
{
    for (const QString& warning : turn.warnings)
        Warn(warning);
    for (const QString& command : turn.commands) {
        lastCommand_ = command;
        if (display_ == BoardDisplay::Script)
            Write(lastCommand_.toLatin1() + '\n');
    }
    if (display_ == BoardDisplay::Live && !turn.commands.isEmpty())
        Redraw();
}

void VirtualBoard::Show(const DecodedFrame& frame)
{
    switch (frame.kind) {
    case FrameKind::RelayOn:
    case FrameKind::RelayOff:
        relays_[std::size_t(frame.relay - FirstRelay)] = frame.kind == FrameKind::RelayOn;
        break;
    case FrameKind::AllOn:
    case FrameKind::AllOff:
        relays_.fill(frame.kind == FrameKind::AllOn);
        break;
    case FrameKind::UnknownRelay:
    case FrameKind::StrayBytes:
        Warn(DescribeFrame(frame));
        return;
    }
    lastCommand_ = DescribeFrame(frame);
    if (display_ == BoardDisplay::Script)
        Write(lastCommand_.toLatin1() + '\n');
    else if (display_ == BoardDisplay::Live)
        Redraw();
}

void VirtualBoard::Warn(const QString& text)
{
    if (display_ == BoardDisplay::Quiet)
        return;
    const QByteArray line = "warning: " + text.toLatin1() + '\n';
    if (display_ == BoardDisplay::Script) {
        Write(line);
        return;
    }
    Write("\r\033[K" + line);
    Redraw();
}

void VirtualBoard::Redraw()
{
    QByteArray line = "\r\033[Krelays";
    if (persona_) {
        for (int address : persona_->addresses()) {
            if (address != 0)
                line += " @" + QByteArray::number(address);
            const std::uint32_t state = persona_->state(address);
            for (int n = 1; n <= persona_->relays(); ++n) {
                if ((state >> (n - 1)) & 1)
                    line += "\033[1;32m" + QByteArray::number(n).rightJustified(3) + "\033[0m";
                else
                    line += "  .";
            }
        }
    }
    for (RelayNumber n = FirstRelay; n <= LastRelay && !persona_; ++n) {
        if (relays_[std::size_t(n - FirstRelay)])
            line += "\033[1;32m" + QByteArray::number(n).rightJustified(3) + "\033[0m";
        else
            line += "  .";
    }
    if (!lastCommand_.isEmpty())
        line += "   last: " + lastCommand_.toLatin1();
    Write(line);
}

} // namespace quenvor
