#include "ServiceHidLine.h"

#include "HidNode.h"
#include "HidPort.h"

#include <QFile>
#include <QFileInfo>

#include <hidapi.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace quenvor::service {

namespace {

// The boards' feature report: its id (always 0) and 8 bytes of data.
constexpr int ReportSize = 9;

QString lastError(hid_device* device)
{
    const wchar_t* text = hid_error(device);
    return text ? QString::fromWCharArray(text) : QString();
}

struct Answer {
    QByteArray data;
    QString error;
};

/// One transfer: a report id alone reads that feature report, more bytes are one to send.
Answer transfer(hid_device* device, const QByteArray& bytes)
{
    if (bytes.size() == 1) {
        unsigned char report[ReportSize] = {static_cast<unsigned char>(bytes[0])};
        const int got = hid_get_feature_report(device, report, sizeof report);
        if (got < 0)
            return {{}, QStringLiteral("report not read: %1").arg(lastError(device))};
        // hidapi keeps the report id in the first byte.
        return {QByteArray(reinterpret_cast<const char*>(report) + 1, qMax(got - 1, 0)), {}};
    }
    const int sent = hid_send_feature_report(
        device, reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()));
    if (sent < 0)
        return {{}, QStringLiteral("report not sent: %1").arg(lastError(device))};
    return {};
}

/// Reads the id of the board at `device`, or says why it could not.
Answer readId(hid_device* device)
{
    Answer answer = transfer(device, QByteArray(1, '\0'));
    if (answer.error.isEmpty() && answer.data.size() < HidIdLength)
        answer.error = QStringLiteral("a report of %1 bytes").arg(answer.data.size());
    answer.data.truncate(HidIdLength);
    return answer;
}

} // namespace

/// The open device and the thread that does its transfers, in the order they were written.
struct ServiceHidLine::Transfers {
    Transfers(ServiceHidLine* line, hid_device* device, quint64 session)
        : device(device), thread([this, line, session] { run(line, session); })
    {
    }

    void run(ServiceHidLine* line, quint64 session)
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !waiting.empty(); });
            if (waiting.empty())
                return;
            const QByteArray bytes = waiting.front();
            waiting.pop_front();
            busy = true;
            lock.unlock();
            Answer answer = transfer(device, bytes);
            lock.lock();
            busy = false;
            // After a failure nothing more goes: the line is lost.
            if (!answer.error.isEmpty())
                waiting.clear();
            changed.notify_all();
            if (!answer.error.isEmpty() || !answer.data.isEmpty()) {
                // close() joins this thread before the line goes, so the line is still there.
                QMetaObject::invokeMethod(
                    line,
                    [line, session, answer = std::move(answer)] {
                        line->finished(session, answer.data, answer.error);
                    },
                    Qt::QueuedConnection);
            }
        }
    }

    hid_device* device;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> waiting;
    bool busy = false;
    bool stopping = false;
    std::thread thread; // last: it starts with every other member in place
};

ServiceHidLine::ServiceHidLine(QObject* parent) : Line(parent)
{
    connect(&deviceWatch_, &DeviceWatch::changed, this, [this] {
        if (!transfers_)
            emit deviceMayBeBack();
    });
}

ServiceHidLine::~ServiceHidLine()
{
    close();
}

bool ServiceHidLine::open(const QString& device)
{
    close();
    device_ = device;
    // A node that opens but fails its transfers would otherwise be opened again at once, and
    // again: the engine tries it next when the device changes or its retry is due.
    if (std::exchange(refuseNextOpen_, false)) {
        missing_ = false;
        return false;
    }
    QString problem;
    const std::optional<HidPort> port = parseHidPort(device, &problem);
    if (!port) {
        missing_ = false;
        reason_ = problem;
        return false;
    }
    if (hid_init() != 0) {
        missing_ = false;
        reason_ = QStringLiteral("hidapi cannot start: %1").arg(lastError(nullptr));
        return false;
    }
    hid_device* opened = nullptr;
    if (!port->path.isEmpty()) {
        // exists() follows symlinks: a /dev/quenvor/ name whose node went is no device.
        if (!QFileInfo::exists(port->path)) {
            missing_ = true;
            reason_ = QStringLiteral("device not present");
            return false;
        }
        if (QString notHid = notAHidNode(port->path); !notHid.isEmpty()) {
            missing_ = false;
            reason_ = notHid;
            return false;
        }
        opened = hid_open_path(QFile::encodeName(port->path).constData());
        if (!opened) {
            missing_ = !QFileInfo::exists(port->path);
            reason_ = missing_ ? QStringLiteral("device not present") : lastError(nullptr);
            return false;
        }
    } else {
        // Every board of the family has the same vendor, product and (no) serial number: only
        // the id it reports tells them apart.
        QStringList refused;
        hid_device_info* found = hid_enumerate(HidRelayVendor, HidRelayProduct);
        for (hid_device_info* info = found; info && !opened; info = info->next) {
            hid_device* candidate = hid_open_path(info->path);
            if (!candidate) {
                refused << QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(info->path),
                                                        lastError(nullptr));
                continue;
            }
            const Answer id = readId(candidate);
            if (id.error.isEmpty() && QString::fromLatin1(id.data) == port->id)
                opened = candidate;
            else
                hid_close(candidate);
            if (!id.error.isEmpty())
                refused << QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(info->path),
                                                        id.error);
        }
        hid_free_enumeration(found);
        if (!opened) {
            // Boards that could not be read may be the one: there, but not usable.
            missing_ = refused.isEmpty();
            reason_ = QStringLiteral("no USB relay board with id %1").arg(port->id);
            if (!refused.isEmpty())
                reason_ +=
                    QStringLiteral(" (not read: %1)").arg(refused.join(QStringLiteral("; ")));
            return false;
        }
    }
    transfers_ = std::make_unique<Transfers>(this, opened, session_);
    missing_ = false;
    lostSignalled_ = false;
    reason_.clear();
    deviceWatch_.setWaiting(false);
    return true;
}

void ServiceHidLine::write(const QByteArray& bytes)
{
    if (!transfers_ || bytes.isEmpty())
        return;
    Transfers& transfers = *transfers_;
    {
        std::lock_guard lock(transfers.mutex);
        if (transfers.waiting.size() < MostWaiting) {
            transfers.waiting.push_back(bytes);
            transfers.changed.notify_all();
            return;
        }
    }
    // Never from inside write(): the engine hears of it from the loop.
    QMetaObject::invokeMethod(
        this,
        [this, session = session_] {
            finished(session, {},
                     QStringLiteral("the board takes no more reports (%1 wait)").arg(MostWaiting));
        },
        Qt::QueuedConnection);
}

void ServiceHidLine::close()
{
    if (!transfers_)
        return;
    Transfers& transfers = *transfers_;
    size_t undelivered = 0;
    {
        std::unique_lock lock(transfers.mutex);
        transfers.changed.wait_for(lock, ReleaseLimit,
                                   [&] { return transfers.waiting.empty() && !transfers.busy; });
        undelivered = transfers.waiting.size();
        transfers.waiting.clear();
        transfers.stopping = true;
    }
    transfers.changed.notify_all();
    // Waits only for a transfer under way, which the kernel ends if the board does not.
    transfers.thread.join();
    hid_close(transfers.device);
    transfers_.reset();
    ++session_;
    // Never silent: commands the board did not get leave its relays in doubt.
    if (undelivered > 0)
        qWarning("%s: %zu reports never reached the board", qPrintable(device_), undelivered);
    deviceWatch_.setWaiting(true);
}

void ServiceHidLine::finished(quint64 session, const QByteArray& answer, const QString& error)
{
    if (session != session_ || !transfers_)
        return;
    if (error.isEmpty()) {
        emit received(answer);
        return;
    }
    if (lostSignalled_)
        return;
    lostSignalled_ = true;
    refuseNextOpen_ = true;
    reason_ = error;
    emit lost(error);
}

void ServiceHidLine::watch(const QString& device)
{
    const std::optional<HidPort> port = parseHidPort(device);
    // A board found by its id may come back as any hidraw node.
    deviceWatch_.setPath(!port                  ? QString()
                         : port->path.isEmpty() ? QStringLiteral("/dev/hidraw")
                                                : port->path);
}

} // namespace quenvor::service
