// ReplyDrainer: the one thread that writes the device sockets' backlogs (DeviceSocket) as
// their kernel sides read again. A socket is watched from the reply that started its
// backlog until the backlog is written, dropped, or the socket fails. It also keeps the
// bound of all backlogs together (BacklogLedger): past it, the watched device whose
// backlog keeps the most is ended and handed to `pastBound`, until the rest fit.
//
// Owns the drain thread, a wake-up eventfd and the list of watched sockets (shared
// holders: a watched socket stays open until the thread lets it go); shares the ledger.
//
// Threads: the driver's owner calls start and stop (main thread); any reply writer calls
// watch or wake with the socket's writeMutex held; the drain thread takes each watched
// socket's writeMutex alone while it writes or ends it (and calls `pastBound` with it
// held), and `mutex` (guarding `added` and `stopping`) alone. Lock order: a socket's
// writeMutex, then `mutex`.
#pragma once

#include "app/UniqueFd.h"
#include "driver/BacklogLedger.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct DeviceSocket;

class ReplyDrainer {
public:
    ReplyDrainer() = default;
    ~ReplyDrainer();
    ReplyDrainer(const ReplyDrainer&) = delete;
    ReplyDrainer& operator=(const ReplyDrainer&) = delete;

    // Called on the drain thread for a device ended because all backlogs together passed
    // the ledger's bound, with its socket's writeMutex held; `held` is what its backlog kept.
    using PastBound = std::function<void(const DeviceSocket& socket, size_t held)>;

    bool start(std::shared_ptr<BacklogLedger> allBacklogs, PastBound pastBound);
    // Ends the thread and lets every watched socket go (their backlogs stay with them).
    void stop();
    // Watches `socket`, whose backlog just began; the caller holds its writeMutex and has
    // set `draining`. Ignored once stopped.
    void watch(const std::shared_ptr<DeviceSocket>& socket);
    // Has the thread look again: all backlogs together passed the bound.
    void wake();

private:
    void run();
    // Ends the largest backlogs among `watched` while all of them together are past the
    // bound; the ended ones leave `watched`.
    void keepBound(std::vector<std::shared_ptr<DeviceSocket>>& watched);

    std::mutex mutex;
    std::vector<std::shared_ptr<DeviceSocket>> added;
    bool stopping = false;
    std::shared_ptr<BacklogLedger> ledger;
    PastBound pastBound;
    UniqueFd wakeFd;
    std::thread thread;
};
