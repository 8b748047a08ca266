// ExitWatchdog: bounds the orderly exit. The exit chain runs on the main thread and
// waits at several links (the hooks, the device bridge, the server connections, the
// command channel, the process's own end); each wait has a bound of its own, but one
// nobody foresaw, or several that add up, must not keep the client alive. Once armed, the
// watchdog ends the process when it still runs at the end of the limit, after a record
// that says which step the exit was still in.
//
// The limit counts from the request's arrival, not from when the main thread gets to it:
// a stop signal notes the time in its handler (noteOnSignal), and a watchdog prepared at
// start-up is already waiting, so a main thread busy elsewhere cannot stretch the exit.
//
// Threads: prepare, arm and reached run on the main thread; noteRequest also in a signal
// handler (async-signal-safe: a clock read, a lock-free atomic, sem_post). The watchdog's
// own thread is detached and never joined; it waits for the request, sleeps until the
// deadline and touches no object of the application (the main thread may be tearing them
// down): it removes the pid file, its record goes out through plain system calls, and it
// ends the process with _exit. Whatever the record waits on (a lock a stuck thread holds), the
// process ends at most a second after the limit (SIGALRM, its default action). `step` is an atomic pointer to a string literal; `armed` makes
// prepare or arm take effect once.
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

    // Starts the watchdog thread, which waits for the exit request; false when no thread
    // could be made (arm then tries again). Later calls do nothing.
    static bool prepare(std::chrono::milliseconds limit, const Target& target);
    // The exit is asked for: starts the countdown from the request's arrival (the first
    // noteRequest), with a thread of its own when none was prepared; later calls do nothing.
    static void arm(std::chrono::milliseconds limit, const Target& target);
    // Notes the request's arrival (the first call counts); async-signal-safe.
    static void noteRequest();
    // True once the exit was asked for (noteRequest, a stop signal); any thread.
    static bool requested();
    // Makes the signal `sig` note the request's arrival before the handler installed
    // before runs (the framework's, which only wakes the main loop).
    static void noteOnSignal(int sig);
    // Notes the step the exit is in (a string literal, "closing the server connections").
    static void reached(const char* step);

    // The record of a forced end.
    static std::string recordText(std::chrono::milliseconds limit, const char* step);
};
