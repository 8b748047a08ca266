// PeerSetUps: the TLS set-ups of a reverse listener, each on a thread of its own, so a
// peer that is silent or trickles its handshake holds up no other peer and not the
// accept. Each set-up holds its peer's waiting place (PeerGate) until it ends, also after
// the place is closed, so there are never more set-ups than the gate counts places, open
// or closed. A set-up ends with its handshake: at the handshake's own deadline, or sooner
// when its place is closed or the listener stops (either shuts its socket down).
//
// The listener stops without waiting on a peer or on the main thread: stop() marks every
// set-up closing (closing(): their questions to the main thread give up, see
// PasswordRendezvous::GiveUpScope), shuts down every socket being set up, which ends its
// handshake at once, and refuses new set-ups; the listener then waits (waitIdle) only for
// threads that are ending. Each thread keeps this object alive through a shared_ptr and
// touches nothing else after done().
//
// Threads: the listener thread calls enter (and leave/done itself when no thread could
// be made); each set-up thread closing, leave then done; the main thread stop, waitIdle
// and reopen (only while the listener is not running). `mutex` guards everything.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

class PeerSetUps {
public:
    // Registers a set-up on `fd`; false (nothing registered) once stopping.
    bool enter(int fd);
    // The set-up on `fd` is over and no longer shut down by stop(); false when the
    // listener is stopping (the caller drops what it made).
    bool leave(int fd);
    // The set-up's thread has nothing more to do with the listener.
    void done();
    // True once stop() came: the set-up gives up whatever it waits for.
    bool closing() const;

    void stop();
    void waitIdle();
    void reopen();

    size_t running() const;

private:
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::set<int> sockets;
    size_t count = 0;
    bool stopping = false;
};
