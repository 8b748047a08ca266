// ReplyDrainer: the one thread that writes the device sockets' backlogs (DeviceSocket) as
// their kernel sides read again. A socket is watched from the reply that started its
// backlog until the backlog is written, dropped, or the socket fails.
//
// Owns the drain thread, a wake-up eventfd and the list of watched sockets (shared
// holders: a watched socket stays open until the thread lets it go).
//
// Threads: the driver's owner calls start and stop (main thread); any reply writer calls
// watch with the socket's writeMutex held; the drain thread takes each watched socket's
// writeMutex while it writes, and `mutex` (guarding `added` and `stopping`) alone. Lock
// order: a socket's writeMutex, then `mutex`.
#pragma once

#include "app/UniqueFd.h"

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

    bool start();
    // Ends the thread and lets every watched socket go (their backlogs stay with them).
    void stop();
    // Watches `socket`, whose backlog just began; the caller holds its writeMutex and has
    // set `draining`. Ignored once stopped.
    void watch(const std::shared_ptr<DeviceSocket>& socket);

private:
    void run();
    void wake();

    std::mutex mutex;
    std::vector<std::shared_ptr<DeviceSocket>> added;
    bool stopping = false;
    UniqueFd wakeFd;
    std::thread thread;
};
