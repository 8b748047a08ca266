// UseRequestPolicy: whether a request to use a device starts a new use. A server may ask
// this client to use a device as often as it likes, and every start runs the user's
// before-bind hooks and sends a bind; a request for a device already in use, or whose
// use is already on its way, starts nothing.
//
// Pure functions; any thread, no lock. LocalApplication::handleUseDevice gathers the
// inputs under dataMutex and carries the decision out.
#pragma once

#include <chrono>

class UseRequestPolicy {
public:
    using Clock = std::chrono::steady_clock;

    // A use is on its way from its start until the server answers its bind, its
    // connection closes, or this long has passed since the bind went out (a server that
    // never answers).
    static constexpr std::chrono::seconds kUnderWayLifetime{30};
    // The start time of a use whose before-bind hooks have not ended yet: it does not lapse.
    static constexpr Clock::time_point kHooksRunning = Clock::time_point::max();

    enum class Outcome {
        Start,      // run the before-bind hooks, then send the bind
        NotListed,  // no such device in the table: nothing to bind
        InUse,      // some client (this one included) uses the device
        UnderWay,   // a use started here has not been answered yet
    };

    struct Input {
        bool deviceListed = false;
        bool inUse = false;     // the record's in-use bit
        bool underWay = false;  // see stillUnderWay
        // The request carries a password for its bind: a request of its own that the
        // user made, never folded into a plain use on its way.
        bool withPassword = false;
    };

    static Outcome decide(const Input& in);

    // Whether a use whose bind went out at `since` (or kHooksRunning) is still on its way
    // at `now`.
    static bool stillUnderWay(Clock::time_point since, Clock::time_point now);
};
