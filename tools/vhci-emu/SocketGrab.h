// SocketGrab: takes a copy of a descriptor out of another thread's descriptor table, as
// the kernel does when it looks up the socket named in an attach line. Called on the
// FUSE thread while the writing thread is blocked in write(); no state, no locks.
#pragma once

#include <sys/types.h>

namespace vhci {

// Returns a new descriptor (close-on-exec) for descriptor `fd` of thread `tid`, or -1
// with errno set (EBADF when the thread has no such descriptor).
// With `threadPidfd` false it skips the thread pidfd (kernel 6.9+) and goes straight to
// the thread group found in /proc, as on older kernels (for testing that path).
int grabDescriptor(pid_t tid, int fd, bool threadPidfd = true);

// True when `fd` is a socket of type SOCK_STREAM.
bool isStreamSocket(int fd);

}  // namespace vhci
