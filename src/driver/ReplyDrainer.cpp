/*
 * Runs one thread that writes out the backlogs of device sockets whose kernel side was slow to
 * read. watch queues a socket in `added` under the mutex and wakes the thread through an eventfd.
 * The thread moves queued sockets into its own list and polls them for writability together with
 * the eventfd. It flushes the writable ones under each socket's writeMutex and drops a socket once
 * its backlog is empty. Before each poll, keepBound shuts down sockets while the shared ledger is
 * past its bound. stop sets stopping, discards queued sockets and joins.
 */
#include "driver/ReplyDrainer.h"
#include "app/ThreadLog.h"

#include "app/ErrnoText.h"
#include "app/ThreadStart.h"
#include "driver/DeviceSocket.h"

#include <wx/log.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

ReplyDrainer::~ReplyDrainer()
{
    stop();
}

bool ReplyDrainer::start(std::shared_ptr<BacklogLedger> allBacklogs, PastBound onPastBound)
{
    ledger = std::move(allBacklogs);
    pastBound = std::move(onPastBound);
    // The eventfd is non-blocking, so neither wake's write nor the thread's read of it ever waits.
    wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wakeFd.get() < 0) {
        int e = errno;
        zkLogError("Cannot create the reply drain wake-up, %s", ErrnoText::of(e));
        return false;
    }
    {
        // Cleared under the mutex so that a start after a stop accepts watch calls again.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
    }
    std::string failure;
    if (!ThreadStart::start(thread, [this] { run(); }, &failure)) {
        zkLogError("Cannot start the reply drain: no thread could be made (%s)", failure);
        wakeFd.reset();
        return false;
    }
    return true;
}

void ReplyDrainer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        // Sockets queued but not yet taken by the thread are dropped, and any later watch returns
        // without queuing.
        added.clear();
    }
    // The thread only exists after a successful start. Its poll has no timeout, so it needs a wake
    // to see stopping.
    if (thread.joinable()) {
        wake();
        thread.join();
    }
}

void ReplyDrainer::wake()
{
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = write(wakeFd.get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void ReplyDrainer::watch(const std::shared_ptr<DeviceSocket>& socket)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        // The shared_ptr keeps the socket object alive for as long as the drain holds it.
        added.push_back(socket);
    }
    wake();
}

void ReplyDrainer::run()
{
    std::vector<std::shared_ptr<DeviceSocket>> watched;
    std::vector<struct pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                break;
            watched.insert(watched.end(), added.begin(), added.end());
            added.clear();
        }
        keepBound(watched);
        // Slot 0 is always the eventfd, so watched[i] pairs with fds[i + 1].
        fds.assign(1, {wakeFd.get(), POLLIN, 0});
        for (const auto& s : watched)
            fds.push_back({s->fd, POLLOUT, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            zkLogError("Reply drain poll failed, %s", ErrnoText::of(e));
            break;
        }
        if (fds[0].revents) {
            uint64_t count;
            // Reading resets the eventfd counter, so the next poll does not return at once.
            while (read(wakeFd.get(), &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        // Each socket is let go under its own lock once it has nothing left to write, so
        // that a writer whose reply starts a new backlog always finds it unwatched.
        std::vector<std::shared_ptr<DeviceSocket>> still;
        for (size_t i = 0; i < watched.size(); ++i) {
            DeviceSocket& s = *watched[i];
            std::lock_guard<std::mutex> lock(s.writeMutex);
            if (fds[i + 1].revents) {
                int err = 0;
                s.flush(err); // a failure drops the backlog: the device is going
            }
            if (s.hasBacklog())
                still.push_back(watched[i]);
            else
                s.draining = false;
        }
        watched.swap(still);
    }
    // With the thread ending, no socket stays marked as drained by it.
    for (const auto& s : watched) {
        std::lock_guard<std::mutex> lock(s->writeMutex);
        s->draining = false;
    }
}

void ReplyDrainer::keepBound(std::vector<std::shared_ptr<DeviceSocket>>& watched)
{
    // Repeats until the ledger is back under its bound or nothing is left to shut down.
    while (ledger && ledger->pastBound() && !watched.empty()) {
        std::vector<size_t> held;
        for (const auto& s : watched) {
            std::lock_guard<std::mutex> lock(s->writeMutex);
            // Each size is read under its own lock, so a backlog can change before the choice. The
            // chosen socket is checked again below.
            held.push_back(s->backlogBytes());
        }
        const size_t i = BacklogLedger::largest(held);
        DeviceSocket& s = *watched[i];
        {
            std::lock_guard<std::mutex> lock(s.writeMutex);
            const size_t bytes = s.backlogBytes();
            // A backlog emptied in the meantime is neither shut down nor reported, but the socket
            // still leaves the watched list.
            if (s.hasBacklog()) {
                s.shutDown();
                if (pastBound)
                    pastBound(s, bytes);
            }
            s.draining = false;
        }
        watched.erase(watched.begin() + ptrdiff_t(i));
    }
}
