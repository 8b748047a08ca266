/*
 * Implements the pure use-request decision, its tests taken in a fixed order, and the lapse test
 * of a use on its way.
 */
#include "deviceuse/UseRequestPolicy.h"

UseRequestPolicy::Outcome UseRequestPolicy::decide(const Input& in)
{
    if (!in.deviceListed)
        return Outcome::NotListed;
    if (in.inUse && in.boundHere)
        return Outcome::Held;
    if (in.underWay && !in.withPassword)
        return Outcome::UnderWay;
    return Outcome::Start;
}

bool UseRequestPolicy::stillUnderWay(Clock::time_point since, Clock::time_point now)
{
    if (since == kHooksRunning)
        return true;
    // A since later than now counts as lapsed.
    return now >= since && now - since < kUnderWayLifetime;
}
