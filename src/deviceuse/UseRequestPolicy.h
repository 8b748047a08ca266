// UseRequestPolicy: whether a request to use a device starts a new use. A server may ask
// this client to use a device as often as it likes, and every start runs the user's
// before-bind hooks and sends a bind; a request for a device this client already holds,
// or whose use is already on its way, starts nothing. A device that another client holds
// is asked for all the same: its server decides (it may refuse, or answer that the use
// waits until the device is free).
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
        Held,       // this client uses the device already
        UnderWay,   // a use started here has not been answered yet
    };

    struct Input {
        bool deviceListed = false;
        bool inUse = false;      // the record's in-use bit
        bool boundHere = false;  // the record is bound to this client
        // Together: this client holds the device. In use by another client, or bound
        // here by a record that says free, is no use of ours.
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
