// DeviceSocket: our end of the stream one attached device's kernel side speaks USB/IP on,
// with the replies the kernel has not taken yet.
//
// Replies are never written with a blocking call: what the socket does not take within a
// brief wait (kBriefWait) waits in the backlog, and every later reply queues behind it until the drain thread
// (ReplyDrainer) writes it as the socket drains. So a kernel side that stops reading holds
// back only its own device. A queued reply keeps the server's answer its data points into
// (no copy), and is charged for what it keeps: the answer's whole allocation, however few
// of its bytes the reply carries, and the reply's own bookkeeping. An answer that leaves
// the backlog gives its pages back to the system before it is freed: the heap keeps large
// freed blocks for the next transfers, and a drained backlog's worth of them would stay
// resident. The backlog is bounded
// (`backlogLimit`, though one reply of any size always fits): a reply past the bound ends
// the socket (Write::Overflow) and the caller detaches the device. Every charge also goes
// to the driver's ledger of all backlogs together (BacklogLedger), whose bound the drain
// thread keeps.
//
// Ownership: shared. A pending request, the device's receive thread, its AttachedDevice
// (weakly) and the drain thread hold the object; the descriptor is closed when the last
// holder lets go, so a number is never written to after reuse.
//
// Threads: every writer (the connections' receive threads, the device's receive thread,
// the driver thread) and the drain thread call write/flush/shutDown with `writeMutex`
// held; it guards the backlog, `failed` and `draining`, and keeps the header, data and
// descriptors of one reply together on the stream. Lock order: writeMutex, then the
// drain thread's mutex or the ledger's.
#pragma once

#include "connection/MessageHeader.h"
#include "driver/BacklogLedger.h"
#include "driver/UsbipReplyBuilder.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

struct DeviceSocket {
    enum class Write {
        Done,     // written whole
        Queued,   // (the rest) waits in the backlog
        QueuedPastAll, // waits, and all backlogs together are now past the ledger's bound
        Overflow, // past the bound: the backlog is dropped and the socket shut down
        Failed,   // the socket failed or was ended; errno in `err`, or 0 when ended before
    };

    static constexpr size_t kDefaultBacklogLimit = size_t(64) << 20;
    // How long a reply may wait for room before it, and the device behind it, goes to the
    // backlog: short against a stall, long against a reader in the middle of a read.
    static constexpr std::chrono::milliseconds kBriefWait{20};

    DeviceSocket(int descriptor, uint64_t deviceKey, size_t backlogLimit = kDefaultBacklogLimit,
                 std::shared_ptr<BacklogLedger> ledger = nullptr);
    ~DeviceSocket();
    DeviceSocket(const DeviceSocket&) = delete;
    DeviceSocket& operator=(const DeviceSocket&) = delete;

    const int fd;
    const uint64_t deviceKey; // connection id << 32 | address; 0 when unknown
    const size_t backlogLimit;
    const std::shared_ptr<BacklogLedger> ledger; // null: this socket's bound alone
    std::mutex writeMutex;

    // The following need writeMutex held.

    // Writes `reply` at once when nothing waits before it, else queues it; `answer` is the
    // buffer the reply's data points into, kept while the reply waits.
    Write write(UsbipReply&& reply, MessagePtr answer, int& err);
    // Writes as much of the backlog as the socket takes. False when the socket failed
    // (the backlog is then dropped); `err` tells why.
    bool flush(int& err);
    // Drops the backlog and shuts the socket down both ways: nothing is written after this,
    // and its reader sees the end of the stream.
    void shutDown();
    bool hasBacklog() const { return !backlog.empty(); }
    // What the backlog keeps (see charge).
    size_t backlogBytes() const { return queuedBytes; }
    // Whether the socket failed or was shut down: nothing more is written to it.
    bool ended() const { return failed; }
    // Set while the drain thread watches this socket.
    bool draining = false;

    // Whether a reply of `more` bytes still fits behind `queued` bytes under `limit`.
    static bool fits(size_t queued, size_t more, size_t limit);
    // What `reply` keeps while it waits: itself with its pieces, and the allocation of the
    // answer its data points into (`answerBytes`, 0 when none).
    static size_t charge(const UsbipReply& reply, size_t answerBytes);

private:
    struct Queued {
        UsbipReply reply;
        MessagePtr answer;
        size_t total = 0;
        size_t sent = 0;
        size_t charge = 0;
    };
    // Writes `iov` (consumed in place), waiting at most kBriefWait in all for room; the
    // bytes written (-1 when nothing could be and errno was not EAGAIN), `err` the last errno.
    ssize_t writeBriefly(std::vector<struct iovec>& iov, int& err);
    // Sends what is left of `q` without blocking; false on an error other than a full socket.
    bool sendRest(Queued& q, int& err);
    // Takes the front reply out of the backlog, what it kept out of the charges.
    void popFront();
    void dropBacklog();

    std::deque<Queued> backlog;
    size_t queuedBytes = 0; // the charges of every queued reply
    bool failed = false;
};
