/*
 * Emulates a relay board as a HID device that the kernel creates on request through /dev/uhid. One
 * descriptor carries both directions: the device is created, destroyed and answered by writing
 * events to it, and the kernel's requests are read from it when the notifier fires. Get and set
 * requests are each answered with a reply that carries the request's id. The relay bits are shared
 * by reports from programs and by switching at the board, so either side sees what the other did.
 * Opening has to succeed before replugging, because both write to the same descriptor.
 */
#include "UhidBoard.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <unistd.h>

namespace quenvor {

namespace {

// One vendor-defined feature report of 8 bytes and no report id, as the boards have.
constexpr std::uint8_t Descriptor[] = {
    0x06, 0x00, 0xFF, // usage page (vendor defined)
    0x09, 0x01,       // usage 1
    0xA1, 0x01,       // collection (application)
    0x15, 0x00,       //   logical minimum 0
    0x26, 0xFF, 0x00, //   logical maximum 255
    0x75, 0x08,       //   report size 8 bits
    0x95, 0x08,       //   report count 8
    0x09, 0x01,       //   usage 1
    0xB1, 0x02,       //   feature (data, variable, absolute)
    0xC0,             // end collection
};
// Has to agree with the report count in the descriptor above, since reply sizes and the report id
// check are computed from it.
constexpr std::size_t ReportData = 8;

} // namespace

UhidBoard::UhidBoard(int relays, QByteArray id, bool script, QObject* parent)
    : QObject(parent), relays_(relays), id_(std::move(id)), script_(script)
{
}

// The descriptor is still negative if the open never succeeded, and then there is no device to
// destroy.
UhidBoard::~UhidBoard()
{
    if (device_ < 0)
        return;
    uhid_event event{};
    event.type = UHID_DESTROY;
    (void)Send(&event);
    ::close(device_);
}

QString UhidBoard::Open()
{
    device_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (device_ < 0)
        return QStringLiteral("/dev/uhid: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (QString problem = Create(); !problem.isEmpty())
        return problem;
    events_ = new QSocketNotifier(device_, QSocketNotifier::Read, this);
    connect(events_, &QSocketNotifier::activated, this, &UhidBoard::ReadEvents);
    // Port() starts with "hid:", which is the prefix Print lets through even without script
    // output.
    Print(QString::fromLatin1(Port()));
    return {};
}

// Destroys and recreates the device on the same open descriptor, so the notifier stays valid. The
// relay bits are not touched and survive.
QString UhidBoard::Replug()
{
    uhid_event event{};
    event.type = UHID_DESTROY;
    if (!Send(&event))
        return QStringLiteral("/dev/uhid: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    Print(QStringLiteral("unplugged"));
    if (QString problem = Create(); !problem.isEmpty())
        return problem;
    Print(QStringLiteral("plugged in"));
    return {};
}

QString UhidBoard::Create()
{
    uhid_event event{};
    event.type = UHID_CREATE2;
    auto& create = event.u.create2;
    // With 8 relays the name is "USBRelay8"; the zeroed event supplies its terminating zero.
    const QByteArray name = "USBRelay" + QByteArray::number(relays_);
    std::memcpy(create.name, name.constData(), size_t(name.size()));
    std::memcpy(create.phys, "quenvor-board", sizeof "quenvor-board");
    create.rd_size = sizeof Descriptor;
    create.bus = BUS_USB;
    create.vendor = 0x16c0;
    create.product = 0x05df;
    std::memcpy(create.rd_data, Descriptor, sizeof Descriptor);
    if (!Send(&event))
        return QStringLiteral("/dev/uhid: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

QString UhidBoard::AtTheBoard(const QString& line)
{
    const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
    bool ok = false;
    const int relay = words.size() == 2 ? words[1].toInt(&ok) : 0;
    // Any word count other than two leaves ok false, so words[0] is not read from an empty list.
    if (!ok || (words[0] != u"on" && words[0] != u"off"))
        return QStringLiteral("at the board: on N or off N, not \"%1\"").arg(line);
    if (relay < 1 || relay > relays_)
        return QStringLiteral("the board has relays 1 to %1, not %2").arg(relays_).arg(relay);
    Switch(relay, words[0] == u"on", "at the board");
    return {};
}

void UhidBoard::ReadEvents()
{
    // Each read is one whole event; a bounded number a wake-up, the rest at the next.
    for (int i = 0; i < 64; ++i) {
        uhid_event event{};
        const ssize_t got = ::read(device_, &event, sizeof event);
        // The descriptor is non-blocking, so an empty queue ends the loop here instead of stalling
        // the event loop.
        if (got <= 0)
            return;
        switch (event.type) {
        case UHID_GET_REPORT:
            GetReport(event.u.get_report.id, event.u.get_report.rnum);
            break;
        case UHID_SET_REPORT: {
            const auto& set = event.u.set_report;
            SetReport(set.id, set.data, std::min<std::size_t>(set.size, sizeof set.data));
            break;
        }
        default: // start, stop, open, close, output reports: nothing to do
            break;
        }
    }
}

void UhidBoard::GetReport(std::uint32_t request, std::uint8_t report)
{
    uhid_event event{};
    event.type = UHID_GET_REPORT_REPLY;
    auto& reply = event.u.get_report_reply;
    reply.id = request;
    // What the kernel hands on starts with the report id, as from a USB device.
    reply.size = 1 + ReportData;
    reply.data[0] = report;
    // With a 5-character id, bytes 1 to 5 hold the id, 6 and 7 stay zero and 8 holds the relay
    // bits: relays 1 and 3 on give 0x05.
    std::memcpy(reply.data + 1, id_.constData(), size_t(id_.size()));
    reply.data[1 + 7] = state_;
    if (!Send(&event))
        std::fprintf(stderr, "quenvor-board: the report was not answered: %s\n",
                     std::strerror(errno));
}

void UhidBoard::SetReport(std::uint32_t request, const std::uint8_t* data, std::size_t size)
{
    // The report id comes first (always 0 here), then the command and the relay.
    if (size == 1 + ReportData) {
        // Nine bytes means the id is in front; eight bytes are taken to start with the command
        // already.
        ++data;
        --size;
    }
    std::uint16_t error = 0;
    if (size < 2) {
        error = EINVAL;
    } else {
        const int relay = data[1];
        switch (data[0]) {
        case 0xFF:
        case 0xFD:
            // A relay out of range is only warned about: error stays 0, so the sender sees
            // success, unlike with an unknown command.
            if (relay >= 1 && relay <= relays_)
                Switch(relay, data[0] == 0xFF, nullptr);
            else
                Print(QStringLiteral("warning: no relay %1").arg(relay));
            break;
        case 0xFE:
        case 0xFC:
            // Sets one bit per relay: 4 relays give 16 - 1 = 0x0f, and 8 give 0xff, computed in
            // unsigned before narrowing.
            state_ = data[0] == 0xFE ? std::uint8_t((1u << relays_) - 1) : 0;
            Print(QStringLiteral("all relays to %1").arg(state_, 2, 16, QLatin1Char('0')));
            break;
        default:
            Print(QStringLiteral("warning: unknown command %1")
                      .arg(data[0], 2, 16, QLatin1Char('0')));
            error = EINVAL;
        }
    }
    // Reached on the error paths too, because the requester waits in the kernel until its request
    // is answered or times out.
    uhid_event event{};
    event.type = UHID_SET_REPORT_REPLY;
    event.u.set_report_reply.id = request;
    event.u.set_report_reply.err = error;
    if (!Send(&event))
        std::fprintf(stderr, "quenvor-board: the report was not answered: %s\n",
                     std::strerror(errno));
}

// Callers check the range first, as relay 0 would make the shift negative. Relay 3 is bit 0x04: on
// turns 0x01 into 0x05, off turns it back.
void UhidBoard::Switch(int relay, bool on, const char* how)
{
    const auto bit = std::uint8_t(1u << (relay - 1));
    state_ = on ? state_ | bit : state_ & ~bit;
    Print(QStringLiteral("relay %1 %2%3")
              .arg(relay)
              .arg(on ? QStringLiteral("on") : QStringLiteral("off"))
              .arg(how ? QStringLiteral(" ") + QLatin1String(how) : QString()));
}

void UhidBoard::Print(const QString& line)
{
    if (!script_ && !line.startsWith(QLatin1String("hid:")))
        return;
    std::printf("%s\n", qPrintable(line));
    // Stdout is fully buffered when piped, so without the flush a script would see lines late.
    std::fflush(stdout);
}

// The pointer must be to a whole uhid_event, as that many bytes are always read from it. On
// failure callers take the reason from errno.
bool UhidBoard::Send(const void* event)
{
    return ::write(device_, event, sizeof(uhid_event)) == ssize_t(sizeof(uhid_event));
}

} // namespace quenvor
