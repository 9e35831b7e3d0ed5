#include "Planner.h"

#include "BoardType.h"

#include <algorithm>

namespace quenvor::service {

namespace {

qsizetype costOf(const QList<LineCommand>& commands)
{
    qsizetype bytes = 0;
    for (const LineCommand& command : commands)
        bytes += command.bytes().size();
    return bytes;
}

} // namespace

Plan planCommands(const RelayStates& current, const RelayStates& target,
                  const QList<QList<int>>& interlocks, const Inversions& inverted, bool resend,
                  Source source, const quenvor::BoardFrames* frames)
{
    const int count = frames ? frames->relays() : RelayCount;
    Plan plan;
    plan.targets = target;
    for (int i = 0; i < count; ++i) {
        if (target[i] != true)
            continue;
        for (const QList<int>& group : interlocks) {
            if (!group.contains(i + 1))
                continue;
            for (int other : group) {
                const int o = other - 1;
                if (o != i && o >= 0 && o < count && !target[o] && current[o] != false)
                    plan.targets[o] = false;
            }
        }
    }

    const auto already = [&](int i) { return current[i] && *current[i] == *plan.targets[i]; };
    QList<LineCommand> singles;
    for (bool on : {false, true}) {
        for (int i = 0; i < count; ++i) {
            if (plan.targets[i] == on && (resend || !already(i)))
                singles.append(
                    {LineCommand::Kind::Relay, i + 1, on != inverted[i], source, false, frames});
        }
    }
    plan.commands = singles;

    if (frames && frames->all(true).isEmpty())
        return plan;
    // With some relays inverted and some not, an all-command would mean on for some and off for
    // others.
    const auto own = inverted.cbegin() + count;
    const bool allInverted = std::all_of(inverted.cbegin(), own, [](bool i) { return i; });
    if (!allInverted && std::any_of(inverted.cbegin(), own, [](bool i) { return i; }))
        return plan;
    // An all-on would put interlocked relays on together for a moment.
    const QList<bool> allChoices =
        interlocks.isEmpty() ? QList<bool>{false, true} : QList<bool>{false};
    for (const bool all : allChoices) {
        bool usable = true;
        QList<LineCommand> commands{
            {LineCommand::Kind::All, 0, all != allInverted, source, false, frames}};
        for (int i = 0; i < count && usable; ++i) {
            // A relay the all-command moves must be going there; one it would move back
            // afterwards must already be there, so that the all-command does not move it.
            if (plan.targets[i] != all && current[i] != all)
                usable = false;
            else if (plan.targets[i] && *plan.targets[i] != all)
                commands.append({LineCommand::Kind::Relay, i + 1, *plan.targets[i] != inverted[i],
                                 source, false, frames});
        }
        if (usable && costOf(commands) < costOf(plan.commands))
            plan.commands = commands;
    }
    return plan;
}

} // namespace quenvor::service
