/*
 * Copies a descriptor out of another thread's descriptor table with pidfd_getfd. It first tries a
 * pidfd for the thread itself when `threadPidfd` is set. If that fails or is skipped, it reads the
 * thread group id from /proc/<tid>/status and opens a pidfd for the group instead. The pidfd is
 * closed before returning. isStreamSocket lets the caller check what kind of descriptor the copy
 * is.
 */
#include "SocketGrab.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef PIDFD_THREAD
// The kernel defines the thread pidfd flag with the same bit as O_EXCL, so older headers get it
// from there.
#define PIDFD_THREAD O_EXCL
#endif

namespace vhci {

namespace {

int pidfdOpen(pid_t pid, unsigned flags)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

// The thread group of `tid` from /proc (kernels before 6.9 take no thread pidfds).
pid_t threadGroupOf(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    FILE* f = std::fopen(path, "re");
    if (!f)
        return -1;
    char line[256];
    pid_t tgid = -1;
    while (std::fgets(line, sizeof line, f)) {
        int v;
        // Only the first Tgid line counts; -1 is returned if none is found.
        if (std::sscanf(line, "Tgid: %d", &v) == 1) {
            tgid = v;
            break;
        }
    }
    std::fclose(f);
    return tgid;
}

}  // namespace

int grabDescriptor(pid_t tid, int fd, bool threadPidfd)
{
    if (tid <= 0 || fd < 0) {
        errno = EINVAL;
        return -1;
    }
    int pidfd = threadPidfd ? pidfdOpen(tid, PIDFD_THREAD) : -1;
    if (pidfd < 0) {
        pid_t tgid = threadGroupOf(tid);
        if (tgid <= 0) {
            errno = ESRCH;
            return -1;
        }
        pidfd = pidfdOpen(tgid, 0);
        if (pidfd < 0)
            return -1;
    }
    int got = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    // close may overwrite errno, so the getfd error is saved and restored for the caller.
    int saved = errno;
    close(pidfd);
    errno = saved;
    return got;
}

bool isStreamSocket(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return false;
    return type == SOCK_STREAM;
}

}  // namespace vhci
