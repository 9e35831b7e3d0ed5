/*
 * Counts what the service does and answers Prometheus scrapes with it. Counters and a histogram
 * live in registry_ as long as the object does, raised by the engine's signals and the server's
 * observer; the present state of boards, journal, event clients and MQTT links goes into a
 * registry made for one scrape. A scrape passes handle(), which checks path, method and access,
 * and then render(), which joins both registries into one text. install() ties the object to a
 * server, while the engine's signals are connected from construction on.
 */
#include "Metrics.h"

#include "Auth.h"
#include "EventStream.h"
#include "HistoryJournal.h"
#include "HttpApi.h"
#include "MqttBridge.h"
#include "StateEngine.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <QFileInfo>

namespace quenvor::service {

namespace {

std::string text(const QString& value)
{
    return value.toStdString();
}

/// The API's patterns, each beside its parts: split once, for every request is matched to them.
const QList<std::pair<QByteArray, QList<QByteArray>>>& routeShapes()
{
    // Filled on the first call by the lambda, which C++ runs once even with several threads. A
    // pattern "/a/{b}" is kept beside the parts "a" and "{b}"; mid(1) drops the leading slash,
    // which would otherwise give an empty first part. The method is left out, so requests that
    // differ only in method share a label.
    static const QList<std::pair<QByteArray, QList<QByteArray>>> shapes = [] {
        QList<std::pair<QByteArray, QList<QByteArray>>> split;
        for (const auto& [method, pattern] : HttpApi::routes())
            split.append({pattern, pattern.mid(1).split('/')});
        return split;
    }();
    return shapes;
}

/// The route a path took, as a label: a pattern of the API, never the raw path (whose board
/// names and typos would make a series each).
std::string routeOf(const QByteArray& path)
{
    // These fixed paths are no patterns of the table, so they are named before it is searched.
    if (path == "/metrics" || path == "/")
        return path.toStdString();
    if (path == "/api/v1/openapi.json")
        return "/api/v1/openapi.json";
    // Catches "/api/v1" without its closing slash too, which is labelled "/api (no route)". A path
    // outside "/api" becomes "other", so stray requests add one series per status at most.
    if (!path.startsWith("/api/v1/"))
        return path.startsWith("/api") ? "/api (no route)" : "other";
    // The 8 is the length of "/api/v1/". For a pattern "/a/{b}", the path "/api/v1/a/x/" leaves
    // "a/x/", which splits into "a", "x" and an empty part; that last one is dropped, so a closing
    // slash does not change the route.
    QList<QByteArray> parts = path.mid(8).split('/');
    if (!parts.isEmpty() && parts.constLast().isEmpty())
        parts.removeLast();
    for (const auto& [pattern, shape] : routeShapes()) {
        if (shape.size() != parts.size())
            continue;
        bool same = true;
        // A part that starts with a brace matches any text, other parts must be equal, and the
        // loop stops at the first difference. The first pattern that fits wins, so the order of
        // HttpApi::routes() decides between two that both fit.
        for (qsizetype i = 0; i < shape.size() && same; ++i)
            same = shape[i].startsWith('{') || shape[i] == parts[i];
        if (same)
            return "/api/v1" + pattern.toStdString();
    }
    return "/api (no route)";
}

} // namespace

// Upper bounds, which the histogram needs in rising order; it adds the bucket without a limit
// itself. A save that took 0.12 s is first counted under 0.25.
const std::vector<double> Metrics::SaveBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                               0.1,   0.25,   0.5,   1,    2.5,   5};

// The families are registered before the signals are connected, because the slots use the pointers
// unchecked. The pointers belong to registry_ and are good as long as it is. Add() returns the
// existing series for labels it has seen and makes a new one otherwise, so a counter shows up only
// after its first event.
Metrics::Metrics(StateEngine& engine, const Auth& auth, const EventStream* events, QObject* parent)
    : QObject(parent), engine_(engine), auth_(auth), events_(events),
      registry_(std::make_unique<prometheus::Registry>())
{
    using prometheus::BuildCounter;
    switches_ = &BuildCounter()
                     .Name("quenvor_relay_switches_total")
                     .Help("Relay changes recorded in the history, by board and source")
                     .Register(*registry_);
    linkLost_ = &BuildCounter()
                     .Name("quenvor_link_lost_total")
                     .Help("Times a board's serial link went down after being open")
                     .Register(*registry_);
    reconnects_ = &BuildCounter()
                       .Name("quenvor_link_reconnects_total")
                       .Help("Times a board's serial link opened again after being down")
                       .Register(*registry_);
    sentBytes_ = &BuildCounter()
                      .Name("quenvor_line_sent_bytes_total")
                      .Help("Bytes handed to a board's serial line")
                      .Register(*registry_);
    queued_ = &BuildCounter()
                   .Name("quenvor_commands_queued_total")
                   .Help("Commands queued for a board's line")
                   .Register(*registry_);
    sent_ = &BuildCounter()
                 .Name("quenvor_commands_sent_total")
                 .Help("Commands handed to a board's line")
                 .Register(*registry_);
    saves_ = &BuildCounter()
                  .Name("quenvor_saves_total")
                  .Help("State saves, by outcome (ok, failed)")
                  .Register(*registry_);
    requests_ = &BuildCounter()
                     .Name("quenvor_http_requests_total")
                     .Help("HTTP requests answered, by route and status")
                     .Register(*registry_);
    // Unlike the counters, this has its one series, without labels, from the start, so it is there
    // with a count of 0 before the first save.
    saveSeconds_ = &prometheus::BuildHistogram()
                        .Name("quenvor_save_seconds")
                        .Help("From a change to the save that has it on the disk")
                        .Register(*registry_)
                        .Add({}, SaveBuckets);

    connect(&engine_, &StateEngine::historyAdded, this, [this](const HistoryEntry& entry) {
        switches_->Add({{"board", text(entry.board)}, {"source", text(sourceName(entry.source))}})
            .Increment();
        // Later changes leave the time alone, so one save gives one observation, measured from the
        // oldest change: changes at 0 and 40 ms with a save at 90 ms observe 0.09 s.
        if (!firstUnsaved_)
            firstUnsaved_ = std::chrono::steady_clock::now();
    });
    connect(&engine_, &StateEngine::linkChanged, this,
            [this](const QString& board, LinkState link, const QString&) {
                // The first report of a board has nothing to be compared with and is only
                // remembered. After that, a step away from Open or back to it counts; a step
                // between two states that are both not Open, or a repeated Open, does not.
                const auto before = links_.constFind(board);
                if (before != links_.cend()) {
                    if (*before == LinkState::Open && link != LinkState::Open)
                        linkLost_->Add({{"board", text(board)}}).Increment();
                    else if (*before != LinkState::Open && link == LinkState::Open)
                        reconnects_->Add({{"board", text(board)}}).Increment();
                }
                // Comes last, since an insert may invalidate the iterator before and would
                // overwrite the state it is compared with.
                links_.insert(board, link);
            });
    connect(&engine_, &StateEngine::commandQueued, this,
            [this](const QString& board, const QByteArray&) {
                queued_->Add({{"board", text(board)}}).Increment();
            });
    connect(&engine_, &StateEngine::commandSent, this,
            [this](const QString& board, const QByteArray& bytes) {
                sent_->Add({{"board", text(board)}}).Increment();
                sentBytes_->Add({{"board", text(board)}}).Increment(double(bytes.size()));
            });
    // Holds only this, and each connection below takes its own copy, so the slots stay valid after
    // the constructor returns.
    const auto saved = [this](bool ok) {
        saves_->Add({{"outcome", ok ? "ok" : "failed"}}).Increment();
        // A failed save leaves firstUnsaved_ set, so the next good one is measured from the
        // original change, failed attempts included. A save with no recorded change before it is
        // counted but gives no duration.
        if (firstUnsaved_ && ok) {
            const std::chrono::duration<double> took =
                std::chrono::steady_clock::now() - *firstUnsaved_;
            saveSeconds_->Observe(took.count());
        }
        if (ok)
            firstUnsaved_.reset();
    };
    connect(&engine_, &StateEngine::saved, this, [saved](quint64) { saved(true); });
    connect(&engine_, &StateEngine::saveFailed, this,
            [saved](quint64, const QString&) { saved(false); });
}

// Defined here because the header only declares prometheus::Registry, and the unique_ptr needs the
// whole type to delete it.
Metrics::~Metrics() = default;

// Both callbacks keep a bare this, so the object must be alive whenever the server calls them.
void Metrics::install(HttpServer& server)
{
    server.addHandler([this](const HttpRequest& request) { return handle(request); });
    server.setObserver(
        [this](const HttpRequest& request, int status) { countRequest(request.path, status); });
}

void Metrics::countRequest(const QByteArray& path, int status)
{
    requests_->Add({{"route", routeOf(path)}, {"status", std::to_string(status)}}).Increment();
}

// An empty result means the path is not this handler's. The method is checked before the access,
// so a POST gets 405 with or without a token. HEAD takes the same way as GET and gets the same
// reply, body included.
std::optional<HttpReply> Metrics::handle(const HttpRequest& request) const
{
    if (request.path != "/metrics")
        return std::nullopt;
    if (request.method != "GET" && request.method != "HEAD") {
        HttpReply reply = HttpReply::error(405, QStringLiteral("method not allowed; use GET"));
        reply.headers.append({QByteArrayLiteral("Allow"), QByteArrayLiteral("GET")});
        return reply;
    }
    // Only Denied is turned away; any other grade of access is enough to read.
    const Auth::Access access =
        auth_.fromRequest(request.header("authorization"), request.peer, Auth::forwarded(request));
    if (access == Auth::Access::Denied) {
        HttpReply reply = HttpReply::error(401, QStringLiteral("a read token is required"));
        reply.headers.append({QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer")});
        return reply;
    }
    HttpReply reply = HttpReply::text(render());
    // Replaces the type of a plain text reply: a scraper reads the version of the exposition
    // format from this header.
    reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
    return reply;
}

// The registry now and its families end with the call, so a board or relay that is gone, or no
// longer known, leaves no stale series behind. The counters in registry_ carry on from scrape to
// scrape.
QByteArray Metrics::render() const
{
    // What the boards are now, read afresh at each scrape: labels follow a reload.
    prometheus::Registry now;
    auto& relayOn = prometheus::BuildGauge()
                        .Name("quenvor_relay_on")
                        .Help("1 while a relay is commanded on, 0 off; absent while unknown")
                        .Register(now);
    auto& relaySince = prometheus::BuildGauge()
                           .Name("quenvor_relay_changed_timestamp_seconds")
                           .Help("When a relay last changed (Unix time)")
                           .Register(now);
    auto& linkUp = prometheus::BuildGauge()
                       .Name("quenvor_link_up")
                       .Help("1 while a board's serial link is open")
                       .Register(now);
    auto& failsafes = prometheus::BuildGauge()
                          .Name("quenvor_failsafes_running")
                          .Help("Relays whose max-on fail-safe is counting down")
                          .Register(now);
    for (const BoardView& board : engine_.boards()) {
        const std::string name = text(board.name);
        linkUp.Add({{"board", name}}).Set(board.link == LinkState::Open ? 1 : 0);
        int running = 0;
        for (const RelayView& relay : board.relays) {
            // Counted before unknown relays are skipped, so a running fail-safe shows even where
            // the relay's state does not.
            if (relay.failsafeAt)
                ++running;
            if (!relay.known)
                continue;
            const prometheus::Labels labels{{"board", name},
                                            {"relay", std::to_string(relay.relay)},
                                            {"label", text(relay.label)}};
            relayOn.Add(labels).Set(relay.on ? 1 : 0);
            // An invalid time leaves out this series alone; quenvor_relay_on is still given.
            // Milliseconds become seconds with a fraction: 1700000000500 gives 1700000000.5.
            if (relay.since.isValid())
                relaySince.Add(labels).Set(double(relay.since.toMSecsSinceEpoch()) / 1000.0);
        }
        failsafes.Add({{"board", name}}).Set(running);
    }
    // QFileInfo gives 0 for a file that does not exist, so the series is there before the journal
    // is.
    prometheus::BuildGauge()
        .Name("quenvor_history_journal_bytes")
        .Help("Size of the history journal beside the state file")
        .Register(now)
        .Add({})
        .Set(double(QFileInfo(HistoryJournal::fileName(engine_.config().stateFile)).size()));
    // Without an events socket the family is absent, which a scraper can tell from 0 clients.
    if (events_)
        prometheus::BuildGauge()
            .Name("quenvor_event_clients")
            .Help("Clients on the events socket")
            .Register(now)
            .Add({})
            .Set(events_->clientCount());

    // The bridge is asked for at each scrape and its pointer is not kept, so a replaced one is
    // never used here.
    if (const MqttBridge* bridge = mqtt_ ? mqtt_() : nullptr) {
        auto& connected = prometheus::BuildGauge()
                              .Name("quenvor_mqtt_connected")
                              .Help("1 while a board's connection is with the broker")
                              .Register(now);
        auto& published = prometheus::BuildCounter()
                              .Name("quenvor_mqtt_published_total")
                              .Help("Messages published for a board, since its connection was made")
                              .Register(now);
        auto& received = prometheus::BuildCounter()
                             .Name("quenvor_mqtt_received_total")
                             .Help("Messages received for a board, since its connection was made")
                             .Register(now);
        for (const MqttBridge::BrokerLinkView& link : bridge->brokerLinks()) {
            const prometheus::Labels labels{{"board", text(link.board)}};
            connected.Add(labels).Set(link.connected ? 1 : 0);
            // The counter is new in this registry and starts at 0, so adding the bridge's total
            // once makes it equal to that total: 1200 published reads 1200 at every scrape, not
            // 2400 at the second.
            published.Add(labels).Increment(double(link.published));
            received.Add(labels).Increment(double(link.received));
        }
    }

    // The two registries share no family name; a new metric must keep it so, or the text would
    // hold the same family twice.
    std::vector<prometheus::MetricFamily> families = now.Collect();
    for (prometheus::MetricFamily& family : registry_->Collect())
        families.push_back(std::move(family));
    return QByteArray::fromStdString(prometheus::TextSerializer().Serialize(families));
}

} // namespace quenvor::service
