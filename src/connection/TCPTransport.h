// TCPTransport: a Transport over one TCP socket, plain or TLS in the client role (the TLS
// half lives in TCPTransportTls.cpp).
//
// Owns the plain socket descriptor `fd` (-1 without one) and, when `ssl`, the TLS state:
// socket context, TLS context and configuration, client key and certificate, CA chain and
// the random generator. Threads: the connect thread runs connect() before the send and
// receive threads exist (a reverse TLS set-up runs in the constructor on the listener's
// thread); then the send thread uses send()/sslWrite() and the receive thread
// recv()/sslRead(); close() may come from any third thread while both are blocked.
// `fdMutex` guards every change of `fd` and of the TLS socket context's descriptor and
// the shutdown in close() and shutDownWaiting(); the data path reads them without it
// (they cannot change while the two threads run). A reverse peer's waiting place
// (PeerGate) shuts the stream down through shutDownWaiting, under the gate's lock: the
// gate's lock comes before fdMutex, and neither mutex is held while the place is given
// back. `tlsMutex` serialises every call into the TLS context and every
// change of the TLS state; after the handshake it is held only for calls that do not
// wait for the network (reads and writes wait for the socket outside it), so a silent
// server never keeps a write waiting. Lock order: tlsMutex, then fdMutex; both innermost.
// See Transport.h for the close()/releaseDescriptor() split, which holds for the TLS
// socket as well.
#pragma once

#include "connection/Transport.h"

#include <wx/thread.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct TlsState;

class TCPTransport : public Transport {
public:
    // `fd` is -1 for an outgoing connection, or a socket a server opened to us; such a
    // socket may come with its waiting place, which is armed to shut it down before any
    // TLS set-up starts.
    TCPTransport(int fd, LocalApplication* application, const wxString& host, int port, bool ssl,
                 std::shared_ptr<PeerGate::Ticket> place = nullptr);
    ~TCPTransport() override;

    bool isClosed() override;
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    int getLastSSLError() override;
    wxString getLastSSLErrorText() override;
    int recv(uint8_t* buffer, uint32_t count) override;
    int sslRead(uint8_t* buffer, uint32_t count) override;
    int send(const uint8_t* data, uint32_t count) override;
    int sendVectors(std::vector<struct iovec>& iov) override;
    int sslWrite(const uint8_t* data, uint32_t count) override;
    int getPeerName(sockaddr* address, socklen_t* addressLength) override;
    void releaseDescriptor() override;
    wxLogLevel connectFailureLevel() const override;
    // The closer of the waiting place: shuts the stream down and notes waitingClosed();
    // nothing (false) once the descriptor is released, the stream has ended or the
    // transport is closing.
    bool shutDownWaiting();

    // Plain TCP connect to host:port, each address given connectTimeoutMs; the error
    // text, "" on success.
    wxString connectPlain();
    // TLS set-up and connect: the server's certificate chain is verified against the CA
    // file; its name is not compared with the host, and no server name is sent (hubs name
    // themselves, not the address dialled). The error text, "" on success.
    wxString connectSSL();
    // Loads the client certificate and key (asking for the key's password when needed)
    // and the CA chain into a fresh TLS state; `ok` true only when everything loaded. The
    // error text, "" when ok.
    wxString initSSL(bool& ok);
    // The client certificate path for this host and port in the "/General/SSLClientCert"
    // setting `setting`, "" when none applies.
    wxString selectAppropriateSSLClientCert(const wxString& setting);
    // TLS set-up in the client role on the socket in `fd` (a reverse connection);
    // failures are only logged.
    void setupPassedInSecureSocket();
    // Asks the main thread for the key password; `buffer` (64 bytes) receives it with
    // its NUL, or stays empty. Gives up when the transport starts closing.
    void askKeyPassword(char* buffer);
    // True once a TLS handshake has completed on this transport.
    bool tlsReady() const { return handshakeDone.load(std::memory_order_acquire); }
    bool setUpFailed() const override { return ssl && openedByPeer && !tlsReady(); }

    // The receive flags chosen for a kernel of this major.minor (MSG_WAITALL except 5.1).
    static int recvFlagsFor(int major, int minor);

    // Tunables, fixed before the connect thread starts (tests shorten them).
    uint32_t connectTimeoutMs = 7000;
    uint32_t enobufsSleepMs = 333;
    uint32_t sslReadTimeoutMs = 5000;
    uint32_t sslHandshakeRetryTimeoutMs = 1500;
    // The whole handshake, dialled or on a socket a server opened, ends by then.
    uint32_t handshakeTimeoutMs = 30000;

    int getFd() const { return fd.load(std::memory_order_acquire); }

protected:
    bool isClosing() const override { return closing.load(std::memory_order_acquire); }
    // One system receive; tests replace it to inject failures.
    virtual ssize_t systemRecv(int socket, void* buffer, size_t count, int flags);

    std::atomic<int> fd{-1};
    int recvFlags = MSG_WAITALL;
    std::atomic<int> lastSslError{0};
    // Why the last TLS read or write failed (the library's text and what it means);
    // guarded by tlsMutex.
    wxString lastSslErrorText;
    // The last TLS set-up failed on a file setting (the CA or client certificate file:
    // missing or unreadable).
    std::atomic<bool> settingFailed{false};
    std::atomic<bool> closing{false};
    wxMutex fdMutex;

private:
    // The steps of initSSL: a fresh TLS state in place of the last; the client
    // certificate and its key from the file the setting `certSetting` gives this server;
    // the key with its password (asked for when needed) from that file's bytes; the CA
    // chain. Each gives its error text, "" on success.
    void freshTlsState();
    wxString loadClientCertificate(const wxString& certSetting);
    wxString loadClientKey(const wxString& path, const std::string& file, size_t fileLength);
    wxString loadCaChain();
    // A setting read at every TLS set-up ("" without an application).
    wxString tlsSetting(const char* key) const;
    friend struct TlsState;
    // Seeds the generator, connects (or takes `fd` when `reverse`), configures the TLS
    // context and runs the handshake; the error text, "" on success.
    wxString runTlsSetUp(bool reverse);
    // The descriptor the stream uses: the TLS socket context's when `ssl`, else `fd`.
    int streamSocket();
    // Sends the TLS close notification (close()); waits at most about a second.
    void sendCloseNotify();
    // Closes the TLS socket context's descriptor unless it is `plainFd`; fdMutex held.
    void releaseTlsDescriptorLocked(int plainFd);
    // Waits until the TLS socket is readable (or writable) or `timeoutMs` passed.
    void waitForSocket(bool writable, uint32_t timeoutMs);
    // Runs one TLS read or write (`step`, under tlsMutex) until it moves bytes, fails or
    // the transport closes, waiting outside the lock for what the library wants; a
    // timeout result waits too when `timeoutWaits`. sslRead and sslWrite's result.
    template <typename Step>
    int retryTls(Step step, bool timeoutWaits);
    // Frees the TLS objects; tlsMutex and fdMutex held (in that order).
    void freeTlsLocked();

    std::unique_ptr<TlsState> tls;
    wxMutex tlsMutex;
    std::atomic<bool> handshakeDone{false};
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
