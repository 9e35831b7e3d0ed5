/*
 * Turns a board's name, labels and relay count into retained MQTT messages from which a subscriber
 * can set up switches and buttons. Each entity starts from Common(), gains its own topics and
 * payloads, and is paired with a config topic made from the same id. DiscoveryTopics() goes
 * through DiscoveryConfigs() and keeps the topics alone, so both follow one naming. Nothing here
 * publishes or keeps state.
 */
#include "Discovery.h"

#include "Topics.h"

#include "RelayCommand.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quenvor::service {

namespace {

// Relays count from 1 and labels from 0: relay 3 reads labels[2], and an empty label gives "Relay
// 3".
QString RelayName(const DiscoveryBoard& board, int relay)
{
    const QString& label = board.labels[relay - 1];
    return label.isEmpty() ? QStringLiteral("Relay %1").arg(relay) : label;
}

// With the prefix "p", the component "switch" and the id "quenvor_lab_3" this is
// "p/switch/quenvor_lab_3/config".
QByteArray ConfigTopic(const DiscoverySettings& settings, const char* component,
                       const QString& objectId)
{
    return (settings.prefix + u'/' + QLatin1String(component) + u'/' + objectId +
            QStringLiteral("/config"))
        .toUtf8();
}

// What every entity of the board shares: its device, where it comes from, and when it is there.
QJsonObject Common(const DiscoverySettings& settings, const DiscoveryBoard& board,
                   const QString& name, const QString& uniqueId)
{
    // The topics and the shown name use the board's name as it is; only the ids go through
    // ObjectIdPart(). The mode "all" asks for both the status and the link topic to report
    // available. With "retain" false the broker does not keep a command and replay it to a later
    // subscription. The device's identifier is the same for each entity of a board, which groups
    // them as one device.
    const BoardTopics topics(settings.base, board.name);
    return {
        {QStringLiteral("name"), name},
        {QStringLiteral("unique_id"), uniqueId},
        {QStringLiteral("availability"),
         QJsonArray{QJsonObject{{QStringLiteral("topic"), QString::fromUtf8(topics.status())}},
                    QJsonObject{{QStringLiteral("topic"), QString::fromUtf8(topics.link())}}}},
        {QStringLiteral("availability_mode"), QStringLiteral("all")},
        {QStringLiteral("qos"), 1},
        {QStringLiteral("retain"), false},
        {QStringLiteral("device"),
         QJsonObject{
             {QStringLiteral("identifiers"),
              QJsonArray{QStringLiteral("quenvor_") + ObjectIdPart(board.name)}},
             {QStringLiteral("name"), board.name},
             {QStringLiteral("model"),
              QStringLiteral("%1-channel serial relay board").arg(board.relays)},
             {QStringLiteral("sw_version"), settings.version},
         }},
        {QStringLiteral("origin"),
         QJsonObject{
             {QStringLiteral("name"), QStringLiteral("quenvord")},
             {QStringLiteral("sw_version"), settings.version},
         }},
    };
}

QByteArray Compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// Replaces characters one for one, so the length stays: "Lab 2/ä" becomes "Lab_2__". Letters
// outside ASCII are replaced too, which is why the ranges are spelled out instead of asking
// QChar::isLetter().
QString ObjectIdPart(const QString& board)
{
    QString part = board;
    for (QChar& c : part) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
        if (!allowed)
            c = u'_';
    }
    return part;
}

// Gives three messages for each relay (switch, pulse, power cycle) and then two for the whole
// board, so 8 relays make 26. The topics depend on the prefix, the board's name and the relay
// count; labels and allOn change payloads only, and DiscoveryTopics() relies on that.
QList<RetainedMessage> DiscoveryConfigs(const DiscoverySettings& settings,
                                        const DiscoveryBoard& board)
{
    const BoardTopics topics(settings.base, board.name);
    const QString id = QStringLiteral("quenvor_") + ObjectIdPart(board.name);
    QList<RetainedMessage> messages;
    for (int relay = 1; relay <= board.relays; ++relay) {
        // Ids come from the relay's number, not its label, so a relabelled relay keeps its topic
        // and unique id and its message replaces the earlier one.
        const QString relayId = id + u'_' + QString::number(relay);
        QJsonObject relaySwitch = Common(settings, board, RelayName(board, relay), relayId);
        relaySwitch.insert(QStringLiteral("command_topic"),
                           QString::fromUtf8(topics.relaySet(relay)));
        relaySwitch.insert(QStringLiteral("state_topic"),
                           QString::fromUtf8(topics.relayState(relay)));
        relaySwitch.insert(QStringLiteral("payload_on"), QStringLiteral("ON"));
        relaySwitch.insert(QStringLiteral("payload_off"), QStringLiteral("OFF"));
        messages.append({ConfigTopic(settings, "switch", relayId), Compact(relaySwitch)});

        const QString pulseId = relayId + QStringLiteral("_pulse");
        QJsonObject pulse =
            Common(settings, board, RelayName(board, relay) + QStringLiteral(" pulse"), pulseId);
        pulse.insert(QStringLiteral("command_topic"), QString::fromUtf8(topics.relayPulse(relay)));
        pulse.insert(QStringLiteral("payload_press"), QStringLiteral("PRESS"));
        messages.append({ConfigTopic(settings, "button", pulseId), Compact(pulse)});

        // Hidden until wanted: one press leaves the load without power for a while.
        const QString cycleId = relayId + QStringLiteral("_cycle");
        QJsonObject cycle = Common(
            settings, board, RelayName(board, relay) + QStringLiteral(" power cycle"), cycleId);
        cycle.insert(QStringLiteral("command_topic"), QString::fromUtf8(topics.relayCycle(relay)));
        cycle.insert(QStringLiteral("payload_press"), QStringLiteral("PRESS"));
        cycle.insert(QStringLiteral("device_class"), QStringLiteral("restart"));
        cycle.insert(QStringLiteral("enabled_by_default"), false);
        messages.append({ConfigTopic(settings, "button", cycleId), Compact(cycle)});
    }
    // Both buttons send to the same topic, and the payload tells them apart.
    for (const bool on : {true, false}) {
        const QString allId = id + (on ? QStringLiteral("_all_on") : QStringLiteral("_all_off"));
        QJsonObject all = Common(settings, board,
                                 on ? QStringLiteral("ALL ON") : QStringLiteral("ALL OFF"), allId);
        all.insert(QStringLiteral("command_topic"), QString::fromUtf8(topics.allSet()));
        all.insert(QStringLiteral("payload_press"),
                   on ? QStringLiteral("ON") : QStringLiteral("OFF"));
        // A button that can only be refused is not offered.
        const bool offered = !on || board.allOn;
        // The message is added even when the button is not offered: in MQTT an empty retained
        // payload clears what the broker holds on that topic, so a button published earlier goes
        // away. ALL OFF is offered whatever allOn says.
        messages.append({ConfigTopic(settings, "button", allId), offered ? Compact(all) : ""});
    }
    return messages;
}

// Builds the whole messages and drops the payloads, so a new entity in DiscoveryConfigs() is
// covered without a change here. The list reaches as far as the relay count given: 4 relays give
// 14 topics, and those of a fifth relay are not among them.
QList<QByteArray> DiscoveryTopics(const DiscoverySettings& settings, const QString& board,
                                  int relays)
{
    QList<QByteArray> topics;
    DiscoveryBoard shape{board, {}};
    shape.relays = relays;
    for (const RetainedMessage& message : DiscoveryConfigs(settings, shape))
        topics.append(message.topic);
    return topics;
}

} // namespace quenvor::service
