#include "app/StartingParent.h"

#include "app/UniqueFd.h"
#include "app/WholeFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Moves what the pipe has to standard error, all but the last byte received, which is
// kept in `last` because it may be the end marker. False at the pipe's end.
bool relay(int fd, std::string& last)
{
    char block[4096];
    ssize_t n;
    do
        n = read(fd, block, sizeof block);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    std::string text = last;
    text.append(block, size_t(n));
    last = text.back();
    text.pop_back();
    WholeFile::writeAll(2, text);
    return true;
}

// Removes the pid file when it still holds the daemon's pid (it was written by the
// daemon, which can no longer remove it).
void removePidFile(const std::string& path, pid_t daemon)
{
    if (path.empty())
        return;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    if (fd.get() < 0 || WholeFile::readAll(fd.get(), text) != 0)
        return;
    if (text == std::to_string(daemon))
        unlink(path.c_str());
}

// Ends this process by `sig`, as it would have ended without a handler.
int dieBy(int sig)
{
    signal(sig, SIG_DFL);
    raise(sig);  // pending while blocked
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    return 128 + sig;
}

}  // namespace

sigset_t StartingParent::stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    return set;
}

int StartingParent::await(pid_t daemon, int readFd, const std::string& pidFile)
{
    UniqueFd pipe(readFd);
    const sigset_t stops = stopSignals();
    UniqueFd signals(signalfd(-1, &stops, SFD_CLOEXEC));
    std::string last;
    bool open = true;
    int caught = 0;
    while (open && !caught) {
        struct pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        const int n = poll(fds, signals.get() >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (fds[0].revents)
            open = relay(pipe.get(), last);
        struct signalfd_siginfo info;
        if ((fds[1].revents & POLLIN) && read(signals.get(), &info, sizeof info) == ssize_t(sizeof info))
            caught = int(info.ssi_signo);
    }
    if (caught) {
        // What the daemon wrote before the signal still counts, a ready marker included.
        struct pollfd now = {pipe.get(), POLLIN, 0};
        while (open && poll(&now, 1, 0) > 0)
            open = relay(pipe.get(), last);
        if (last.size() == 1 && last[0] == kReady)
            return 0;
        kill(-daemon, SIGKILL);  // the daemon leads its own group once it has called setsid
        kill(daemon, SIGKILL);
        while (waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
        }
        removePidFile(pidFile, daemon);
        if (!last.empty() && last[0] != kFailed)
            WholeFile::writeAll(2, last);
        const std::string note =
            std::string("Start stopped by ") + strsignal(caught) + " before the daemon was ready; the daemon ended\n";
        WholeFile::writeAll(2, note);
        return dieBy(caught);
    }
    if (last.size() == 1 && last[0] == kReady)
        return 0;
    if (last.size() == 1 && last[0] == kFailed)
        return 1;
    WholeFile::writeAll(2, last + "The daemon ended before it was ready\n");
    return 1;
}
