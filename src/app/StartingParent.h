// StartingParent: the process that ran `zkcl -n`, after the fork. It waits for the
// daemon's readiness hand-off, shows the daemon's start-up texts on its own standard
// error and ends with the start's status. A stop signal (SIGTERM, SIGINT, SIGHUP) ends it
// at once; a daemon that has not reported ready goes with it, since a daemon whose start
// hangs would otherwise outlive everything that could stop it.
//
// Single-threaded: runs in the parent only, which does nothing else and then ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

class StartingParent {
public:
    // The hand-off: the daemon writes its texts to the pipe, then one of these bytes.
    static const char kReady = '\x06';
    static const char kFailed = '\x15';

    // The signals that stop a start; block them before forking, so that none arrives
    // unhandled in between, and restore the old mask in the child.
    static sigset_t stopSignals();

    // Waits on `readFd` (closed here) for the daemon `daemon` and returns the status to
    // end with: 0 ready, 1 failed or ended before it was ready. On a stop signal it kills
    // the daemon's process group unless the daemon is ready, reaps it, removes the pid
    // file `pidFile` when it still names the daemon, and ends the process by that signal.
    static int await(pid_t daemon, int readFd, const std::string& pidFile);
};
