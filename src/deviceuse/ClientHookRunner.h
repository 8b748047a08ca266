// ClientHookRunner: runs the client hooks, the user's own shell commands, one after the
// other on a thread of its own, so that a slow hook never holds up the main loop, the
// command channel or the exit. A job is the hooks of one moment and what follows them
// (for a use, the bind request): the continuation runs after its hooks, in submission
// order, so a before-bind hook still ends before its bind is sent.
//
// Owned by LocalApplication; the thread starts with the first job that needs it and is
// joined by stop() (called at the exit request) or the destructor.
// Threads:
//  - main thread: submit, stop, destruction;
//  - the runner thread: execute and each job's continuation (which only posts events or
//    calls thread-safe registrations);
//  - idle and waitIdle: any thread (tests).
// Locks: `mutex` guards jobs, running, stopping and runningGroup (with `changed`). It is
// never held while a command or a continuation runs; nothing is taken inside it.
// A hook runs in a process group of its own. stop() drops the queued jobs (their
// continuations never run) and ends the running hook: SIGTERM to its group, SIGKILL
// after a short grace, so the exit never waits for a hook without bound.
#pragma once

#include "connection/NoticeLimiter.h"

#include <wx/string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

class ClientHookRunner {
public:
    struct Hook {
        wxString key;      // the hook key that was found
        wxString command;  // its value (possibly empty)
    };
    using Then = std::function<void()>;

    // Jobs that may wait behind the running one; more are refused (a flooding server
    // cannot pile up work or processes).
    static constexpr size_t kMaxQueuedJobs = 32;
    // How long a hook that ignores SIGTERM keeps the exit waiting before SIGKILL.
    static constexpr std::chrono::milliseconds kStopGrace{1000};

    ClientHookRunner() = default;
    ClientHookRunner(const ClientHookRunner&) = delete;
    ClientHookRunner& operator=(const ClientHookRunner&) = delete;
    virtual ~ClientHookRunner();

    // Runs `hooks` in order and then `then` (may be empty), after every job submitted
    // before. With no hooks and nothing ahead of it, `then` runs at once on the calling
    // thread. False when the queue is full or the runner has stopped: nothing runs,
    // `then` included. Main thread.
    virtual bool submit(std::vector<Hook> hooks, Then then);

    // Runs one command through /bin/sh -c in a process group of its own, waits for it
    // and logs its status. Returns the raw wait status (a command that exits with 1
    // gives 256; -1 when no shell could start). The runner thread; tests call it directly.
    virtual int execute(const wxString& key, const wxString& command);

    // Drops the queued jobs, ends the running hook's process group and joins the thread.
    // Main thread; idempotent; later submits are refused.
    void stop();

    // No job queued or running.
    bool idle();
    // Waits until idle(), at most `deadline`; true when idle.
    bool waitIdle(std::chrono::milliseconds deadline);

private:
    struct Job {
        std::vector<Hook> hooks;
        Then then;
    };

    void threadRoutine();
    // Starts the command; 0 with errno-style `err` when it could not.
    pid_t spawn(const wxString& command, int& err);
    void logStatus(const wxString& key, const wxString& command, int status);

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool running = false;        // a job has been taken and is not finished
    bool stopping = false;
    pid_t runningGroup = 0;      // the running hook's process group (its leader not yet reaped)
    std::thread thread;

    // Status lines at a bounded rate: a server that asks for uses without end cannot fill
    // the log. The runner thread (or a direct execute caller) only.
    NoticeLimiter statusLog;
};
