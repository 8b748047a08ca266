// TransportOwner: what a Transport reads from (and sets on) the connection that owns it.
// The connection derives from it. Every flag is a single atomic written by one thread
// with release semantics and read by others with acquire semantics; no lock.
//   connectionId  - set before the transport's threads start; used in log texts.
//   stopReceive   - set by the close routine; readExactly gives up when it sees it.
//   receiveEnded  - set by the receive thread when it ends; silences send-side logs.
//   sendEnded     - set by the send thread when it ends; silences receive-side logs.
//   error         - set by the transport when a message is too big to send.
#pragma once

#include <atomic>
#include <cstdint>

class TransportOwner {
public:
    virtual ~TransportOwner() = default;

    std::atomic<uint16_t> connectionId{0};
    std::atomic<bool> stopReceive{false};
    std::atomic<bool> receiveEnded{false};
    std::atomic<bool> sendEnded{false};
    std::atomic<bool> error{false};
};
