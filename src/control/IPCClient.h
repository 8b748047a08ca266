// IPCClient: the command-channel client of a second process (`-t`, and the
// single-instance probe at start-up). Single-threaded; runs before any event loop and
// speaks over the FIFO pair; it only knocks at the socket to learn whether a server
// runs. Clients of this program take turns on the pair: each holds an advisory lock on
// the channel's owner-only directory (also the socket's) for its whole exchange.
#pragma once

#include <wx/string.h>

#include <string>

class IPCClient {
public:
    // Sends `request` and waits for the reply. True: `reply` has the reply text appended
    // (without its end marker). False: `error` says what went wrong.
    static bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error);
    static bool sendFifoIPCRequest(const wxString& request, wxString& reply, wxString& error);

    // The wait for the first reply byte, and for each later part of the reply.
    static int waitMs;
    // How long a request waits for the server to listen (it does not between a reply
    // and its next read) before it asks whether a server runs at all.
    static int readerWaitMs;
    // How long a request waits for its turn while other clients' exchanges run, or
    // while a running server is busy with a request whose client gave up.
    static int turnWaitMs;
    // The directory whose lock gives the turn, and where the socket is.
    static std::string lockDir;
};
