/*
 * Counts a listener's TLS set-up threads and holds their sockets: enter registers a socket and
 * counts one set-up, leave drops the socket, done drops the count and wakes waitIdle. stop refuses
 * new set-ups and shuts down registered sockets until reopen.
 */
#include "lookup/PeerSetUps.h"

#include <sys/socket.h>

bool PeerSetUps::enter(int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping)
        return false;
    sockets.insert(fd);
    ++count;
    return true;
}

bool PeerSetUps::leave(int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    sockets.erase(fd);
    return !stopping;
}

void PeerSetUps::done()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The count falls here, not in leave, so waitIdle returns only after each thread's last call.
    --count;
    idle.notify_all();
}

bool PeerSetUps::closing() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

void PeerSetUps::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    for (int fd : sockets)
        shutdown(fd, SHUT_RDWR);
}

void PeerSetUps::waitIdle()
{
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [this] { return count == 0; });
}

void PeerSetUps::reopen()
{
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
}

size_t PeerSetUps::running() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return count;
}
