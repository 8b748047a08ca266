// Transport: moves framed messages over one stream to a server (plain TCP or TLS).
//
// Owns the receive side's read buffer (compressed bodies) and its configuration copy
// (compressionLimit). Threads: exactly one sender (the connection's send thread: sendMsg,
// send, sslWrite, the caller's frame buffer) and one receiver (the receive thread:
// readMsg, readExactly, recv, sslRead, readBuffer) at a time; close()
// comes from a third thread and must wake both. No buffer is shared between the two
// sides, so the framing takes no lock.
//
// Descriptor life: close() only shuts the stream down and marks the transport closing
// (isClosed() is then true); the descriptor number stays reserved so that a thread still
// blocked in it can never touch a reused number. The owner calls releaseDescriptor()
// once both threads are joined; the destructor does it at the latest.
#pragma once

#include "connection/FrameCodec.h"
#include "connection/TransportOwner.h"
#include "connection/WorkBuffer.h"

#include <wx/object.h>
#include <wx/string.h>

#include <sys/socket.h>

#include <cstdint>

class LocalApplication;

class Transport : public wxObject {
public:
    ~Transport() override = default;

    virtual bool isClosed() = 0;
    virtual wxString connect() = 0;
    virtual void close() = 0;
    virtual wxString getPeerCertificateInfo() = 0;
    virtual void freeSSL() = 0;
    virtual int getLastSSLError() = 0;
    virtual int recv(uint8_t* buffer, uint32_t count) = 0;
    virtual int sslRead(uint8_t* buffer, uint32_t count) = 0;
    virtual int send(const uint8_t* data, uint32_t count) = 0;
    virtual int sslWrite(const uint8_t* data, uint32_t count) = 0;
    virtual int getPeerName(sockaddr* address, socklen_t* addressLength) = 0;
    // Closes the descriptor for good; only after every thread that used it is joined.
    virtual void releaseDescriptor() = 0;

    // Sends one message as a frame. True: sent and freed. False: the message still
    // belongs to the caller, which sends nothing more on this transport. `frame` is the
    // send thread's own buffer, reused from message to message.
    bool sendMsg(uint8_t* message, WorkBuffer& frame);
    // The next message (33 + length bytes, owned by the caller), or null when the stream
    // ended, failed or carried a refused frame.
    uint8_t* readMsg();
    // Positive when all `count` bytes arrived; 0 on end of stream, on a closing
    // transport, or when the owner's stopReceive is set first; negative on an error.
    int readExactly(uint8_t* buffer, uint32_t count);
    // The peer's numeric address, or "" without one.
    wxString getPeerAddressString();
    // Frees the receive side's working buffers (the close routine, after the joins).
    void releaseBuffers();

    void setConnection(TransportOwner* owner) { connection = owner; }
    TransportOwner* getConnection() const { return connection; }
    uint32_t getCompressionLimit() const { return compressionLimit; }

    const wxString host;
    const int port;
    const bool ssl;
    uint8_t transportId[16] = {};

protected:
    // Reads "/Transport/CompressionLimit" (default 384) through the application when
    // there is one.
    Transport(LocalApplication* application, const wxString& host, int port, bool ssl);
    virtual bool isClosing() const = 0;

    uint32_t compressionLimit = 384;
    WorkBuffer readBuffer;
    TransportOwner* connection = nullptr;
    LocalApplication* application = nullptr;

private:
    int connectionIdForLog() const;
    // False (logged) when a message with `header` is larger than its type may be.
    bool admits(const uint8_t* header, uint32_t size) const;
    bool receiveEnded() const;
    bool sendEnded() const;
    // Why a write ("tx") or a read ("rx") stopped; `action` names it in the generic text.
    // Each side logs only while the other has not ended, so a closing connection logs
    // one cause.
    wxString streamFailureText(int result, int savedErrno, const char* side, const char* action);
};
