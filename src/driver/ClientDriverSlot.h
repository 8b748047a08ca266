// ClientDriverSlot: where the application keeps its USB device bridge. It does not own
// the bridge: the main thread creates it on first need (ClientDriver::createAndStart)
// and deletes it at exit (LocalApplication::handleAppExit).
//
// Threads: only the main thread publishes; any thread reads, and a connection's threads
// read afresh for each message because the bridge may appear after they started. Every
// write goes through publish (release) and every read through current (acquire), so a
// reader that sees the pointer also sees the object it was given.
#pragma once

#include <atomic>

class ClientDriver;

class ClientDriverSlot {
public:
    void publish(ClientDriver* driver) { slot.store(driver, std::memory_order_release); }
    ClientDriver* current() const { return slot.load(std::memory_order_acquire); }

private:
    std::atomic<ClientDriver*> slot{nullptr};
};
