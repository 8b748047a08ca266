// ExitWatchdog: bounds the orderly exit. The exit chain runs on the main thread and
// waits at several links (the hooks, the device bridge, the server connections, the
// command channel, the process's own end); each wait has a bound of its own, but one
// nobody foresaw, or several that add up, must not keep the client alive. Once armed, the
// watchdog ends the process when it still runs at the end of the limit, after a record
// that says which step the exit was still in.
//
// Threads: arm and reached run on the main thread. The watchdog's own thread is detached
// and never joined; it sleeps until the deadline and touches no object of the application
// (the main thread may be tearing them down): its record goes out through plain system
// calls, it removes the pid file and ends the process with _exit. `step` is an atomic
// pointer to a string literal; `armed` makes arm take effect once.
#pragma once

#include <chrono>
#include <string>

class ExitWatchdog {
public:
    // From the exit request to the process's end.
    static constexpr std::chrono::milliseconds kLimit{8000};

    // Where the record of a forced end goes, besides standard error: appended to
    // `logFile` when there is one, else to the system log when `systemLog` is set.
    struct Target {
        std::string logFile;
        bool systemLog = false;
        std::string pidFile;  // removed on a forced end (daemon mode); may be empty
    };

    // Starts the countdown; later calls do nothing.
    static void arm(std::chrono::milliseconds limit, const Target& target);
    // Notes the step the exit is in (a string literal, "closing the server connections").
    static void reached(const char* step);

    // The record of a forced end.
    static std::string recordText(std::chrono::milliseconds limit, const char* step);
};
