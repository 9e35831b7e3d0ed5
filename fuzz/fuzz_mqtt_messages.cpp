// Feeds what arrives from a broker, and what a configuration may hold, to the MQTT adapter's
// parsers, and holds their answers to what the adapter relies on.
//
// Input: a selector byte, then text.
//   0  topic '\n' payload      a message on one of our topics (base "quenvor")
//   1  url                     the broker setting
//   2  payload                 the list of boards a service published last time
#include "MqttClient.h"
#include "Topics.h"

#include <cstdint>
#include <cstdlib>

using namespace quenvor::service;

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void Command(const QByteArray& input)
{
    const qsizetype split = input.indexOf('\n');
    const QByteArray topic = split < 0 ? input : input.left(split);
    const QByteArray payload = split < 0 ? QByteArray() : input.mid(split + 1);
    const CommandParse parse = ParseCommand("quenvor", topic, payload);
    // A command or an error, never both; neither only for a topic that is not ours.
    Check(!(parse.command && !parse.error.isEmpty()));
    if (!parse.command && parse.error.isEmpty())
        return;
    Check(topic.startsWith("quenvor/"));
    if (!parse.command)
        return;
    const MqttCommand& command = *parse.command;
    Check(!command.board.isEmpty() && !command.board.contains(u'/'));
    if (command.kind == MqttCommand::Kind::SetAll)
        Check(topic == "quenvor/" + command.board.toUtf8() + "/all/set");
    else
        Check(command.relay >= 1 && command.relay <= 16);
    if (command.kind == MqttCommand::Kind::Pulse)
        Check(command.length.count() >= 0 && command.length <= MaxMqttPulse);
    if (command.kind == MqttCommand::Kind::Cycle) {
        Check(topic.endsWith("/cycle"));
        Check(command.length.count() >= 0 && command.length <= MaxMqttCycle);
    }
    if (command.kind == MqttCommand::Kind::Republish)
        Check(payload.isEmpty());
}

void Url(const QByteArray& input)
{
    const BrokerParse parse = ParseBrokerUrl(QString::fromUtf8(input));
    Check(parse.address.has_value() == parse.error.isEmpty());
    if (parse.address) {
        Check(!parse.address->host.isEmpty());
        Check(parse.address->port >= 1 && parse.address->port <= 65535);
    }
}

void Index(const QByteArray& input)
{
    const QStringList boards = ParseBoardIndex(input);
    for (const QString& board : boards)
        Check(IsTopicLevel(board));
    // What is written is read back the same.
    Check(ParseBoardIndex(BoardIndex(boards)) == boards);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        Command(input);
        break;
    case 1:
        Url(input);
        break;
    default:
        Index(input);
        break;
    }
    return 0;
}
