/*
 * Sends a buffer list with repeated sendmsg calls, trimming the list as bytes go out so that it
 * always holds what is left to send.
 */
#include "connection/StreamWriter.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

ssize_t StreamWriter::writeAll(int fd, std::vector<struct iovec>& iov, int extraFlags)
{
    size_t total = 0;
    size_t first = 0;
    while (first < iov.size()) {
        struct msghdr mh = {};
        mh.msg_iov = iov.data() + first;
        mh.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL | extraFlags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The entries already sent are dropped before returning, so the list holds only what
            // was not written.
            iov.erase(iov.begin(), iov.begin() + ptrdiff_t(first));
            return total ? ssize_t(total) : -1;
        }
        total += size_t(n);
        size_t left = size_t(n);
        // Drops every entry that was fully sent and trims one that was partly sent: lengths 10 and
        // 20 with n = 15 leave one entry of 15 bytes, starting 5 bytes in.
        while (first < iov.size() && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (left) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    iov.clear();
    return ssize_t(total);
}
