// ReverseLookupService: listens on TCP "/General/ReverseLookupPort" (17600) for servers
// that open the connection themselves; every accepted socket becomes a connected
// TCPTransport offered to the connection manager, which logs in on it like on any other
// server. SSLReverseLookupService is the same listener with the TLS flag set and its own
// settings and log texts (`Flavour`).
//
// Threads: start and stop run on the main thread under the base's `mutex` (guarding
// `stopped` and `thread`); one listener thread owns the listening socket, checks
// `stopRequested` at least once a second, and hands accepted sockets on through queued
// events only. Restart does nothing: the periodic refresh leaves listeners alone.
// Every line a peer can repeat by connecting goes through the application's
// reversePeerLog, counted per peer address; the listener thread logs the counts due once
// a second and all it holds when it stops.
#pragma once

#include "lookup/LookupService.h"

class ReverseLookupService : public LookupService {
public:
    explicit ReverseLookupService(LocalApplication* application);
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void restart() override;

    // The listener thread's body: set up, serve until stopped or failed, close.
    void lookupThreadRoutine();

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
    int setupTCPServer();
    void serveSockets(int listener);
    // False when the listener must end (the accept itself failed).
    bool acceptOne(int listener);

    const Flavour flavour;
    std::atomic<int> listeningPort{0};
};
