#include "app/ExitWatchdog.h"

#include "app/CustomLog.h"
#include "app/ThreadStart.h"
#include "app/WholeFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {
// The most the record of a forced end may take.
const unsigned kRecordSeconds = 1;
std::atomic<bool> armed{false};
std::atomic<const char*> step{"handling the exit request"};
// When the exit was first asked for (CLOCK_MONOTONIC, the clock of steady_clock on
// Linux, in nanoseconds); 0 until then. Written in a signal handler: lock-free.
std::atomic<int64_t> requestedAt{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the signal handler stores it");

// Posted when the exit is asked for; a prepared watchdog thread waits on it.
struct Wake {
    sem_t sem;
    Wake() { sem_init(&sem, 0, 0); }
} wake;

// The handlers that were installed before ours, per signal (set once, before ours).
struct sigaction previous[NSIG];

int64_t monotonicNow()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::chrono::steady_clock::time_point deadlineFrom(int64_t start, std::chrono::milliseconds limit)
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start)) + limit;
}

// The forced end: plain system calls only, the application may be tearing down.
[[noreturn]] void endNow(std::chrono::milliseconds limit, const ExitWatchdog::Target& target)
{
    // First what must be done, as the record may never end.
    if (!target.pidFile.empty())
        unlink(target.pidFile.c_str());
    // The record may wait on what a stuck thread holds (the lock of standard error or of
    // the system log, a pipe nobody reads): the kernel ends the process a second later
    // whatever the record waits on.
    signal(SIGALRM, SIG_DFL);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(kRecordSeconds);
    const std::string text = ExitWatchdog::recordText(limit, step.load());
    // Not through stdio: a thread stuck in a write to standard error holds its lock.
    WholeFile::writeAll(2, text + "\n");
    if (!target.logFile.empty()) {
        const std::string line(CustomLog::formatLine(wxLOG_Warning, wxString::FromUTF8(text)).utf8_str());
        // Walked as at every open of the log, so no link of another user is followed; not
        // waiting for a FIFO's reader, which would hold the forced end.
        WholeFile::End end;
        UniqueFd fd;
        if (WholeFile::openWalked(target.logFile, O_WRONLY | O_APPEND | O_NONBLOCK, 0, fd, end) == 0)
            WholeFile::writeAll(fd.get(), line + "\n");
    } else if (target.systemLog) {
        syslog(LOG_WARNING, "%s", text.c_str());
    }
    _exit(0);
}

void onStopSignal(int sig, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    ExitWatchdog::noteRequest();
    errno = savedErrno;
    const struct sigaction& before = previous[sig];
    if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction)
            before.sa_sigaction(sig, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler) {
        before.sa_handler(sig);
    }
}
}  // namespace

std::string ExitWatchdog::recordText(std::chrono::milliseconds limit, const char* where)
{
    char text[256];
    snprintf(text, sizeof text, "The exit did not end within %ld ms, still %s; ending the process now",
             long(limit.count()), where);
    return text;
}

void ExitWatchdog::reached(const char* where)
{
    step.store(where);
}

bool ExitWatchdog::requested()
{
    return requestedAt.load() != 0;
}

void ExitWatchdog::noteRequest()
{
    int64_t none = 0;
    if (requestedAt.compare_exchange_strong(none, monotonicNow()))
        sem_post(&wake.sem);
}

void ExitWatchdog::noteOnSignal(int sig)
{
    if (sig <= 0 || sig >= NSIG)
        return;
    struct sigaction ours = {};
    ours.sa_sigaction = onStopSignal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    struct sigaction before = {};
    if (sigaction(sig, nullptr, &before) != 0 || (before.sa_flags & SA_SIGINFO && before.sa_sigaction == onStopSignal))
        return;
    previous[sig] = before;
    sigaction(sig, &ours, nullptr);
}

bool ExitWatchdog::prepare(std::chrono::milliseconds limit, const Target& target)
{
    if (armed.exchange(true))
        return true;
    const bool made = ThreadStart::startDetached([limit, target] {
        while (sem_wait(&wake.sem) != 0 && errno == EINTR) {
        }
        std::this_thread::sleep_until(deadlineFrom(requestedAt.load(), limit));
        endNow(limit, target);
    });
    // Without the thread, arm tries again when the exit comes.
    if (!made)
        armed = false;
    return made;
}

void ExitWatchdog::arm(std::chrono::milliseconds limit, const Target& target)
{
    noteRequest();
    if (armed.load())
        return;
    // Not prepared: the countdown still starts from the request's arrival.
    const auto deadline = deadlineFrom(requestedAt.load(), limit);
    if (armed.exchange(true))
        return;
    std::thread watchdog;
    if (!ThreadStart::start(watchdog, [deadline, limit, target] {
            std::this_thread::sleep_until(deadline);
            endNow(limit, target);
        })) {
        // No thread for the countdown: the exit goes on unguarded rather than not at all.
        armed = false;
        return;
    }
    watchdog.detach();
}
