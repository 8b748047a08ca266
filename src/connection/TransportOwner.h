// TransportOwner: what a Transport reads from (and sets on) the connection that owns it.
// The connection derives from it. Every flag is a single atomic written by one thread
// with release semantics and read by others with acquire semantics; no lock.
//   connectionId  - set before the transport's threads start; used in log texts.
//   stopReceive   - set by the close routine; readExactly gives up when it sees it.
//   receiveEnded  - set by the receive thread when it ends; silences send-side logs.
//   sendEnded     - set by the send thread when it ends; silences receive-side logs.
//   error         - set by the transport when a message is too big to send.
//   loggedIn      - set by the receive thread once the peer's hello is accepted; until
//                   then the transport takes only frames that a login needs.
//   receiveWaiting - set by the transport while its receive side waits for room in the
//                   receive budget: the silence is then ours, not the peer's.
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
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> receiveWaiting{false};
};
