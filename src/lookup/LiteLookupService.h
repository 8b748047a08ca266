// LiteLookupService: finds servers by multicast DNS service discovery. One search pass
// sends a PTR question for `serviceType` to 224.0.0.251:5353 from every IPv4 interface
// (not 127.0.0.1) and, for each server an answer packet announces with an address and a
// port, offers a new unconnected TCPTransport (TLS when the service's name contains "SSL")
// to the connection manager. A link-local IPv6 address is dialled through the interface of
// the socket that received the answer. "Bonjour" searches "_zkusb._tcp", "Bonjour SSL"
// "_ssl_zkusb._tcp".
//
// Threads: start, stop and restart run on the main thread under the base's `mutex`
// (which guards `stopped` and `thread`); each pass runs on its own worker thread, owns
// its sockets and buffer, reads `stopRequested` once per wait and reaches the rest of
// the system only through queued events and the configuration accessors. The packets
// themselves are DnsCodec's.
#pragma once

#include "lookup/LookupService.h"

#include <cstdint>

class LiteLookupService : public LookupService {
public:
    LiteLookupService(LocalApplication* application, const wxString& name, const wxString& description,
                      const wxString& serviceType);
    ~LiteLookupService() override;

    void start() override;
    void stop() override;
    void restart() override;

    // One search pass (the worker thread's body).
    void lookupThreadRoutine();

    const wxString serviceType;
    // One-second waits without answers after which a pass ends (the setting modulo 256).
    const uint8_t lookupTimeout;

    // The process-wide first-pass flag: while set, passes post the status texts.
    static bool firstPassPending();
    static void resetFirstPassForTests();

private:
    bool autoFindOn();
};
