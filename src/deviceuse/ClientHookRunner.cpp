#include "deviceuse/ClientHookRunner.h"
#include "app/ThreadLog.h"

#include "app/ThreadStart.h"

#include <wx/log.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

ClientHookRunner::~ClientHookRunner()
{
    stop();
}

bool ClientHookRunner::submit(std::vector<Hook> hooks, Then then)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (stopping)
        return false;
    if (hooks.empty() && jobs.empty() && !running) {
        lock.unlock();
        if (then)
            then();
        return true;
    }
    if (jobs.size() >= kMaxQueuedJobs)
        return false;
    std::string failure;
    if (!thread.joinable() && !ThreadStart::start(thread, [this] { threadRoutine(); }, &failure)) {
        zkLogError("Could not start the client hook thread: no thread could be made (%s)", failure);
        return false;
    }
    jobs.push_back(Job{std::move(hooks), std::move(then)});
    changed.notify_all();
    return true;
}

void ClientHookRunner::stop()
{
    std::unique_lock<std::mutex> lock(mutex);
    stopping = true;
    jobs.clear();
    if (runningGroup > 0)
        kill(-runningGroup, SIGTERM);
    changed.notify_all();
    if (!changed.wait_for(lock, kStopGrace, [this] { return !running; }) && runningGroup > 0)
        kill(-runningGroup, SIGKILL);
    lock.unlock();
    if (thread.joinable())
        thread.join();
}

bool ClientHookRunner::idle()
{
    std::lock_guard<std::mutex> lock(mutex);
    return jobs.empty() && !running;
}

bool ClientHookRunner::waitIdle(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [this] { return jobs.empty() && !running; });
}

void ClientHookRunner::threadRoutine()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping)
            break;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        running = true;
        lock.unlock();
        for (const Hook& h : job.hooks) {
            {
                std::lock_guard<std::mutex> check(mutex);
                if (stopping)
                    break;
            }
            execute(h.key, h.command);
        }
        lock.lock();
        // At the exit the continuation (a bind, an unbind) is no longer wanted.
        if (!stopping && job.then) {
            lock.unlock();
            job.then();
            lock.lock();
        }
        running = false;
        changed.notify_all();
    }
    running = false;
    changed.notify_all();
}

pid_t ClientHookRunner::spawn(const wxString& command, int& err)
{
    // The locale's multibyte form: what a shell started by this process expects.
    // wx never sets the locale, so non-ASCII does not convert under "C": UTF-8 then.
    wxCharBuffer text = command.mb_str();
    if (!text.data() || (text.length() == 0 && !command.empty()))
        text = command.utf8_str();
    char shell[] = "sh", dashC[] = "-c", empty[] = "";
    char* argv[] = {shell, dashC, text.data() ? text.data() : empty, nullptr};

    posix_spawnattr_t attr;
    if ((err = posix_spawnattr_init(&attr)) != 0)
        return 0;
    // Its own process group, so that the exit can end the hook with all it started; the
    // signal mask and the SIGPIPE and SIGXFSZ the client ignores are the shell's defaults again.
    sigset_t none, ignored;
    sigemptyset(&none);
    sigemptyset(&ignored);
    sigaddset(&ignored, SIGPIPE);
    sigaddset(&ignored, SIGXFSZ);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &ignored);
    pid_t pid = 0;
    err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return err == 0 ? pid : 0;
}

int ClientHookRunner::execute(const wxString& key, const wxString& command)
{
    int err = 0;
    pid_t pid = spawn(command, err);
    int status = -1;
    if (pid > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            runningGroup = pid;
            if (stopping)  // stop() came between the start and now and could not see it
                kill(-pid, SIGKILL);
        }
        // Waited for without reaping first: while the leader is a zombie its group id
        // cannot be given to another process, so stop() never signals a stranger.
        siginfo_t info;
        while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            runningGroup = 0;
        }
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    logStatus(key, command, status);
    return status;
}

void ClientHookRunner::logStatus(const wxString& key, const wxString& command, int status)
{
    const NoticeLimiter::Decision d = statusLog.admit(NoticeLimiter::Clock::now());
    if (!ThreadLog::enabled(wxLOG_Message, wxString::FromAscii(wxLOG_COMPONENT)))
        return;
    if (d.droppedBefore)
        zkLogMessage("%u client hook statuses not logged (more than %u a second)", unsigned(d.droppedBefore),
                     unsigned(NoticeLimiter::kPerSecond));
    if (d.show)
        zkLogMessage("Executed %s \"%s\" returned %d", key, command, status);
}
