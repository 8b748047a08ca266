// ReverseLookupService: listens on TCP "/General/ReverseLookupPort" (17600) for servers
// that open the connection themselves; every accepted socket becomes a connected
// TCPTransport offered to the connection manager, which logs in on it like on any other
// server. SSLReverseLookupService is the same listener with the TLS flag set and its own
// settings and log texts (`Flavour`).
//
// Every peer can pose as a server, so until its login a peer costs as little as can be
// and is counted: past the gate's limits (PeerGate) a new connection is closed at once,
// and the transport carries its place until the hello. Accept failures from want of
// descriptors or memory rest the listener briefly; only a failed listening socket ends it.
//
// Threads: start and stop run on the main thread under the base's `mutex` (guarding
// `stopped` and `thread`); start waits (a few seconds at most) until the listener
// thread says whether it listens, which it does without waiting on anything, and a
// listener that could not listen is joined at once, so the start answers what happened.
// `outcomeMutex` guards `outcome`. One listener thread owns the listening socket, checks
// `stopRequested` at least once a second, closes the places of peers that said no hello
// in time, and hands accepted sockets on through queued events only. Each TLS set-up
// runs on a thread of its own (PeerSetUps), holding its peer's place; stop marks them
// closing and shuts their sockets down, and waits only for those threads to end, so a
// stop never waits on a peer, nor on a set-up that waits for the main thread.
// Restart does nothing: the periodic refresh leaves listeners alone.
// Every line a peer can repeat by connecting goes through the application's
// reversePeerLog, counted per peer address; the listener thread logs the counts due once
// a second and all it holds when it stops.
#pragma once

#include "control/LogThrottle.h"
#include "lookup/LookupService.h"
#include "lookup/PeerGate.h"
#include "lookup/PeerSetUps.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class ReverseLookupService : public LookupService {
public:
    explicit ReverseLookupService(LocalApplication* application);
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void restart() override;
    // Only while it listens: a listener that could not listen, or whose socket failed,
    // is off whatever its setting reads.
    bool isOn() override;

    // The listener thread's body: set up, serve until stopped or failed, close.
    void lookupThreadRoutine();

    // Shares one gate among listeners (the connection manager gives both the same), so
    // the limits on connections waiting for their login hold for all together. Main
    // thread, while stopped.
    void shareGate(std::shared_ptr<PeerGate> shared);

    // How an accept failure is handled: the listener ends (its socket is unusable), rests
    // briefly (out of descriptors or memory), or goes on (the peer gave up).
    enum class AcceptFailure { Listener, Resources, Peer };
    static AcceptFailure classifyAcceptError(int error);

    // The port actually listened on (0 until set up); for tests and the log.
    int boundPort() const { return listeningPort.load(); }

    // The host text reported for a peer: upper case, with "::FFFF:" removed from an IPv4
    // peer on the dual-stack socket.
    static wxString peerHostText(const wxString& numericHost);

    // What differs between the plain and the TLS listener.
    struct Flavour {
        const char* portKey;
        long defaultPort;
        bool ssl;
        const char* serviceName;   // "ReverseLookupService" or "SSLReverseLookupService"
        const char* resolveError;  // "Error '%s' trying to getaddrinfo for ... socket server"
        const char* selectError;
        const char* acceptError;
        const char* peerNameError;
        const char* noDelayError;
    };

protected:
    ReverseLookupService(LocalApplication* application, const wxString& name, const wxString& description,
                         const Flavour& flavour);

private:
    // Log lines that peers can cause at will: the first at once, then a count.
    struct Throttles {
        LogThrottle acceptFailed{std::chrono::seconds(10)};
        LogThrottle refused{std::chrono::seconds(10)};
        LogThrottle madeRoom{std::chrono::seconds(10)};
        LogThrottle silent{std::chrono::seconds(10)};
        LogThrottle setUpLate{std::chrono::seconds(10)};
        LogThrottle noThread{std::chrono::seconds(10)};
    };

    int setupTCPServer();
    // The listener thread tells start() whether it listens.
    void noteOutcome(bool listening);
    // "/General/ReverseWaitingLimit" and "/General/ReverseWaitingPerAddress".
    PeerGate::Limits waitingLimits() const;
    void serveSockets(int listener);
    // False when the listener must end (its socket failed, or a stop came meanwhile).
    bool acceptOne(int listener, Throttles& throttles);
    void pauseUnlessStopped(std::chrono::milliseconds pause);
    // Hands the accepted socket to a TLS set-up thread; false once stopping.
    bool startSetUp(int fd, std::shared_ptr<PeerGate::Ticket> place, const wxString& peerHost, int port,
                    Throttles& throttles);
    // A set-up thread's body: the handshake, then the transport goes to the manager.
    void setUpOne(int fd, std::shared_ptr<PeerGate::Ticket>& place, const wxString& peerHost, int port,
                  const std::shared_ptr<PeerSetUps>& setUps);
    // Closes the places of peers that said no hello (or ended no handshake) in time.
    void closeSilentPeers(Throttles& throttles);

    enum class Outcome { Pending, Listening, Failed };
    std::mutex outcomeMutex;
    std::condition_variable outcomeKnown;
    Outcome outcome = Outcome::Pending;

    const Flavour flavour;
    std::atomic<int> listeningPort{0};
    std::shared_ptr<PeerGate> gate;
    PeerGate::Limits limits = PeerGate::kDefaultLimits;  // listener thread
    // Made once; its own lock (see PeerSetUps).
    const std::shared_ptr<PeerSetUps> setUps = std::make_shared<PeerSetUps>();
};
