/*
 * Chains timer shots until the due instant is reached, then emits woke().
 */
#include "Clock.h"

namespace quenvor::service {

void SystemClock::wakeAt(Instant when)
{
    due_ = when;
    arm();
}

void SystemClock::fired()
{
    if (steady() >= due_)
        emit woke();
    else
        arm();
}

} // namespace quenvor::service
