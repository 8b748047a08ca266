#include "control/StopUsingPolicy.h"

StopUsingPolicy::Answer StopUsingPolicy::decide(const Device& device)
{
    if (device.listed)
        // A free device would send no record: nothing would confirm the stop.
        return device.inUse ? Answer::Wait : Answer::NotInUse;
    // Detached when its server reported it gone: what was asked for is the case.
    return device.goneAfterOurUse ? Answer::Done : Answer::Unknown;
}
