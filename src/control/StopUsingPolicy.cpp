#include "control/StopUsingPolicy.h"

StopUsingPolicy::Answer StopUsingPolicy::decide(const Device& device, bool serverDecides)
{
    // Another client's device, a free one or one the table does not list: only the
    // server knows whether there is a use to stop, and its answer says.
    const bool heldHere = device.listed && device.inUse && device.boundHere;
    if (serverDecides && device.connectionListed && !heldHere)
        return Answer::AskServer;
    // This client's use only waited: ended, nothing here is in use or will be.
    if (device.useWaited && !heldHere)
        return Answer::Done;
    if (device.listed)
        // A free device would send no record: nothing would confirm the stop.
        return device.inUse ? Answer::Wait : Answer::NotInUse;
    // Detached when its server reported it gone: what was asked for is the case.
    return device.goneAfterOurUse ? Answer::Done : Answer::Unknown;
}

wxString StopUsingPolicy::serverAnswer(int32_t status)
{
    if (status >= 0)
        return "OK";
    return wxString::Format("ERROR: the server refused the stop (status %d)", int(status));
}
