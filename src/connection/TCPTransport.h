// TCPTransport: a Transport over one TCP socket (this file: the plain half; TLS comes
// through connectSSL/sslRead/sslWrite/freeSSL, which are seams for now).
//
// Owns the socket descriptor `fd` (-1 without one). Threads: the connect thread runs
// connect() before the send and receive threads exist; then the send thread uses send()
// and the receive thread recv(); close() may come from any third thread while both are
// blocked. `fdMutex` guards every change of `fd` and the shutdown in close(), so a
// descriptor being connected is never shut down after it was closed; the data path reads
// `fd` without it (it cannot change while the two threads run). See Transport.h for the
// close()/releaseDescriptor() split.
#pragma once

#include "connection/Transport.h"

#include <wx/thread.h>

#include <atomic>

class TCPTransport : public Transport {
public:
    // `fd` is -1 for an outgoing connection, or a socket a server opened to us.
    TCPTransport(int fd, LocalApplication* application, const wxString& host, int port, bool ssl);
    ~TCPTransport() override;

    bool isClosed() override;
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    int getLastSSLError() override;
    int recv(uint8_t* buffer, uint32_t count) override;
    int sslRead(uint8_t* buffer, uint32_t count) override;
    int send(const uint8_t* data, uint32_t count) override;
    int sslWrite(const uint8_t* data, uint32_t count) override;
    int getPeerName(sockaddr* address, socklen_t* addressLength) override;
    void releaseDescriptor() override;

    // Plain TCP connect to host:port, each address given connectTimeoutMs; the error
    // text, "" on success.
    wxString connectPlain();
    // TLS set-up and connect; not built yet, so it refuses.
    wxString connectSSL();

    // The receive flags chosen for a kernel of this major.minor (MSG_WAITALL except 5.1).
    static int recvFlagsFor(int major, int minor);

    // Tunables, fixed before the connect thread starts (tests shorten them).
    uint32_t connectTimeoutMs = 7000;
    uint32_t enobufsSleepMs = 333;

    int getFd() const { return fd.load(std::memory_order_acquire); }

protected:
    bool isClosing() const override { return closing.load(std::memory_order_acquire); }
    // One system receive; tests replace it to inject failures.
    virtual ssize_t systemRecv(int socket, void* buffer, size_t count, int flags);

    std::atomic<int> fd{-1};
    int recvFlags = MSG_WAITALL;
    std::atomic<int> lastSslError{0};
    std::atomic<bool> closing{false};
    wxMutex fdMutex;
};

// Connects a TCP (or UDP) socket to host:port within `timeoutMs` (0: no limit) and
// leaves it blocking in `*socketFd`. 0, or -0x0052 resolution failed, -0x0042 socket
// failed, -0x0044 connect failed, -1 waiting failed (the socket then stays in
// `*socketFd` for its owner to close). The TLS connect calls it with its socket context's
// descriptor.
enum class ConnectProtocol { Tcp, Udp };
int connectWithTimeout(int* socketFd, const char* host, const char* port, ConnectProtocol protocol,
                       uint32_t timeoutMs);

// The host as the resolver needs it: without the brackets of "[v6-address]".
wxString hostForResolver(const wxString& host);
