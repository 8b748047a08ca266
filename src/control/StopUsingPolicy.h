// StopUsingPolicy: how the command STOP USING answers, decided from what the server and
// device table says about the device when the command runs.
//
// Pure function; any thread, no lock. The interpreter gathers the input under
// LocalApplication::dataMutex and carries the answer out.
#pragma once

class StopUsingPolicy {
public:
    struct Device {
        bool listed = false;         // its server reports it
        bool inUse = false;          // ... in use by some client
        bool goneAfterOurUse = false;  // not listed: its server reported it gone while this client used it
    };

    enum class Answer {
        Wait,      // ask for the stop; "OK" once a record shows it free, else "FAILED"
        Done,      // nothing left to stop: "OK" at once
        Unknown,   // "ERROR: device not found"
        NotInUse,  // "ERROR: device not in use"
    };

    static Answer decide(const Device& device);
};
