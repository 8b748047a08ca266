// StreamWriter: writes a list of buffers to a stream socket in as few system calls as it
// takes (sendmsg, IOV_MAX pieces at a time), for the device sockets and the plain server
// connections. Stateless; any thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <vector>

class StreamWriter {
public:
    // Writes every byte of `iov`, which is consumed in place (what is left in it on return
    // is exactly what was not written); the bytes written, or -1 when
    // the first write failed (errno tells why). Fewer bytes than asked: a later write
    // failed, errno set. `extraFlags` go to every sendmsg (MSG_DONTWAIT: stop at a full
    // socket, errno EAGAIN).
    static ssize_t writeAll(int fd, std::vector<struct iovec>& iov, int extraFlags = 0);
};
