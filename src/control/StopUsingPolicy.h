// StopUsingPolicy: how the command STOP USING answers, decided from what the server and
// device table says about the device when the command runs, and from whether this client
// may stop other clients' uses (administrator or daemon mode): then a stop for a device
// that this client does not use goes to the server, and the server's answer is the reply.
//
// Pure functions; any thread, no lock. The interpreter gathers the input under
// LocalApplication::dataMutex and carries the answer out.
#pragma once

#include <wx/string.h>

#include <cstdint>

class StopUsingPolicy {
public:
    struct Device {
        bool connectionListed = false;  // its server is in the table
        bool listed = false;            // its server reports it
        bool inUse = false;             // ... in use by some client
        bool boundHere = false;         // ... bound to this client (in use by it when inUse)
        bool goneAfterOurUse = false;   // not listed: its server reported it gone while this client used it
        bool useWaited = false;         // a use of it here waited for it to be free; the stop ended it
    };

    enum class Answer {
        Wait,       // ask for the stop; "OK" once a record shows it free, else "FAILED"
        AskServer,  // ask for the stop; the reply is the server's answer (serverAnswer), else "FAILED"
        Done,       // nothing (left) to stop here: "OK" at once
        Unknown,    // "ERROR: device not found"
        NotInUse,   // "ERROR: device not in use"
    };

    // `serverDecides`: administrator or daemon mode.
    static Answer decide(const Device& device, bool serverDecides);

    // The reply for the server's answer to a stop sent with AskServer: "OK" when it
    // stopped the use, else an error with the server's status.
    static wxString serverAnswer(int32_t status);
};
