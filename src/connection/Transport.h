// Transport: moves framed messages over one stream to a server (plain TCP or TLS).
//
// Owns the receive side's read buffer (compressed bodies, and the bytes of messages it
// skips), the receive side's log throttle and its configuration copy
// (compressionLimit). Large receive buffers are charged to the process's ReceiveBudget
// while a frame is read, and a staging buffer above ReceiveBudget::kChargeFrom is freed
// after its frame. Until the owner's loggedIn is set only frames up to
// FrameCodec::kBeforeLoginMax are read. The lines a stream that a peer opened can repeat
// go through the application's throttle of reverse peers' lines (admitPeerLine). Threads: exactly one sender at a time (whoever holds the
// connection's send lock: sendMsg, sendMsgs, sendVectors, send, sslWrite, the caller's
// buffers) and one receiver (the receive thread:
// readMsg, readExactly, recv, sslRead, readBuffer, skipLog) at a time; close()
// comes from a third thread and must wake both. No buffer is shared between the two
// sides, so the framing takes no lock. The owner (setConnection) is set once, on the
// main thread, while a waiting place's closer may already run on a listener thread: it is
// an atomic pointer, and everything read through it is atomic (TransportOwner).
//
// Descriptor life: close() only shuts the stream down and marks the transport closing
// (isClosed() is then true); the descriptor number stays reserved so that a thread still
// blocked in it can never touch a reused number. The owner calls releaseDescriptor()
// once both threads are joined; the destructor does it at the latest. It gives the
// waiting place back first: the place's closer never outlives the descriptor. A found
// transport that nobody takes is deleted on whichever thread drops its event last, also
// after the application is gone: the destructor touches only the transport's own state
// and its waiting place.
#pragma once

#include "connection/FrameCodec.h"
#include "connection/ReceiveBudget.h"
#include "connection/TransportOwner.h"
#include "connection/WorkBuffer.h"
#include "control/LogThrottle.h"
#include "lookup/PeerGate.h"

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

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
    // The TLS library's text for getLastSSLError(), with why when it knows more.
    virtual wxString getLastSSLErrorText() { return wxString(); }
    virtual int recv(uint8_t* buffer, uint32_t count) = 0;
    virtual int sslRead(uint8_t* buffer, uint32_t count) = 0;
    virtual int send(const uint8_t* data, uint32_t count) = 0;
    virtual int sslWrite(const uint8_t* data, uint32_t count) = 0;
    virtual int getPeerName(sockaddr* address, socklen_t* addressLength) = 0;
    // Gives the waiting place back, then closes the descriptor for good; only after every
    // thread that used it is joined.
    virtual void releaseDescriptor() = 0;
    // The level to log the last connect failure at: a warning when a setting must change
    // before any connect can succeed, else a message.
    virtual wxLogLevel connectFailureLevel() const { return wxLOG_Message; }
    // True when the stream a server opened could not be set up (already logged, with the
    // reason): the connection ends without using it.
    virtual bool setUpFailed() const { return false; }

    // What sendMsgs reuses from batch to batch: the write list, the frame prefixes and
    // the compressed bodies (grown, never shrunk).
    struct SendBuffers {
        std::vector<struct iovec> iov;
        std::vector<std::array<uint8_t, FRAME_PREFIX_SIZE>> prefixes;
        std::vector<std::unique_ptr<WorkBuffer>> bodies;
    };

    // Sends `count` messages as frames in order, in one vectored write where the stream
    // takes it; a raw message is written from its own buffer. True: all sent. False: a
    // failure, logged; nothing more may be sent. The messages stay the caller's either way.
    bool sendMsgs(uint8_t* const* messages, size_t count, SendBuffers& buffers);
    // Writes every byte of `iov` (consumed in place): positive when all were written, 0
    // or negative (errno set) as send and sslWrite report a failure. Piece by piece here;
    // a plain TCP transport writes them with one call.
    virtual int sendVectors(std::vector<struct iovec>& iov);

    // Sends one message as a frame. True: sent and freed. False: the message still
    // belongs to the caller, which sends nothing more on this transport. `frame` is the
    // send thread's own buffer, reused from message to message.
    bool sendMsg(uint8_t* message, WorkBuffer& frame);
    // The next message (33 + length bytes, owned by the caller), or null when the stream
    // ended, failed or carried a refused frame; readEnded() then says which. A message
    // larger than its type may be (FrameCodec::withinTypeLimit) is read past in chunks of
    // at most kSkipChunk bytes, never held whole, and dropped with a throttled log line;
    // the stream goes on. A frame larger than a login needs, while the owner is not logged
    // in, ends the stream (logged once); a large frame waits for room in the receive
    // budget before anything is allocated for it.
    uint8_t* readMsg();
    static constexpr uint32_t kSkipChunk = 256 * 1024;
    // How the last readMsg that returned null ended: the peer closed or reset the stream,
    // a read failed or a frame was refused, or this side was closing.
    enum class ReadEnd { Open, ClosedByPeer, Failed, ClosedHere };
    ReadEnd readEnded() const { return readEnd.load(std::memory_order_acquire); }
    // Positive when all `count` bytes arrived; 0 on end of stream, on a closing
    // transport, or when the owner's stopReceive is set first; negative on an error.
    int readExactly(uint8_t* buffer, uint32_t count);
    // The peer's numeric address, or "" without one.
    wxString getPeerAddressString();
    // Frees the receive side's working buffers (the close routine, after the joins).
    void releaseBuffers();

    // The owner is set on the main thread while the waiting place's closer may already
    // read it on a listener thread: published with release, read with acquire.
    void setConnection(TransportOwner* owner) { connection.store(owner, std::memory_order_release); }
    // The budget large receive buffers are charged to (the process's unless a test sets
    // another before the receive thread starts).
    void setReceiveBudget(ReceiveBudget& budget) { receiveBudget = &budget; }
    // True when a line that this stream's peer can cause at will should be logged now:
    // always for a server we dialled; for a peer that opened the connection, through the
    // application's throttle of reverse peers' lines, `kind` counted per peer address.
    bool admitPeerLine(const char* kind, wxLogLevel level);
    TransportOwner* getConnection() const { return connection.load(std::memory_order_acquire); }

    const wxString host;
    const int port;
    const bool ssl;
    // The peer opened the connection (a reverse connection).
    const bool openedByPeer;
    uint8_t transportId[16] = {};
    // A place among the connections still waiting for their login (a reverse listener's
    // gate), held until the hello is handled or the descriptor is released; empty
    // otherwise. Only the thread that owns the transport at the time touches it.
    std::shared_ptr<PeerGate::Ticket> waitingPlace;
    // True once this client shut the stream down because its waiting place was closed
    // (no hello in time, or room made for a newcomer): the listener has said so, and the
    // end of the stream is no failure and no disconnect of the peer's. Any thread.
    bool waitingClosed() const { return waitingShut.load(std::memory_order_acquire); }

protected:
    // Reads "/Transport/CompressionLimit" (default 384) through the application when
    // there is one.
    Transport(LocalApplication* application, const wxString& host, int port, bool ssl, bool openedByPeer = false);
    virtual bool isClosing() const = 0;
    // The owner's receive thread has ended.
    bool receiveEnded() const;
    // The owner's close routine has told the receive side to stop.
    bool stopReceiveSet() const;

    uint32_t compressionLimit = 384;
    WorkBuffer readBuffer;
    // Null until the owner is set; the owner outlives every thread that reads it here
    // (it deletes the transport, and the place's closer goes with releaseDescriptor).
    std::atomic<TransportOwner*> connection{nullptr};
    LocalApplication* application = nullptr;
    ReceiveBudget* receiveBudget = &ReceiveBudget::process();
    std::atomic<bool> waitingShut{false};

private:
    int connectionIdForLog() const;
    // What reading one frame came to.
    enum class FrameRead { Message, Skipped, Ended };
    // The prefix of the next frame; false (noted and logged) when the stream ended or the
    // prefix is corrupt.
    bool readPrefix(FramePrefix& prefix);
    FrameRead readRawFrame(const FramePrefix& prefix, uint8_t*& message, ReceiveBudget::Charge& charge);
    FrameRead readCompressedFrame(const FramePrefix& prefix, uint8_t*& message, ReceiveBudget::Charge& charge);
    // Grows the frame's charge to `total` counted bytes, waiting for room; false (the
    // stream noted as closed here) when the connection closes first.
    bool hold(ReceiveBudget::Charge& charge, size_t total);
    // Logs (throttled for a reverse peer) a frame larger than a login needs from a peer
    // not logged in; false.
    bool refuseBeforeLogin(const FramePrefix& prefix);
    // Reads `count` bytes of a body into `buffer`; false (noted and logged) when the
    // stream ended first.
    bool readBody(uint8_t* buffer, uint32_t count);
    // Reads past the rest of a skipped message, `count` bytes, through readBuffer.
    FrameRead skipRest(uint32_t count, ReceiveBudget::Charge& charge);
    // Logs (throttled) that a message with `header` and `size` bytes is skipped.
    void noteSkipped(const uint8_t* header, uint32_t size);
    // Logs how many skips the throttle has held back, when due at `now`.
    void summariseSkips(LogThrottle::Clock::time_point now);
    // Logs that a frame of `size` bytes found no memory; Ended.
    FrameRead outOfMemory(uint32_t size);
    // Logs a prefix or a body that cannot be a frame; Ended.
    FrameRead corrupt(const FramePrefix& prefix);
    bool sendEnded() const;
    // Why a write ("tx") or a read ("rx") stopped; `action` names it in the generic text.
    // Each side logs only while the other has not ended, so a closing connection logs
    // one cause.
    wxString streamFailureText(int result, int savedErrno, const char* side, const char* action);
    // Logs why framing refused a message; false.
    bool refuseToFrame(FrameCodec::EncodeStatus status, uint64_t total);
    // Logs why a write stopped (unless the receive side has ended first); false.
    bool writeFailed(int result, int savedErrno);
    // Notes how a read of the stream ended and logs why, unless this side closed it.
    void streamReadEnded(int result, int savedErrno, const char* action);
    std::atomic<ReadEnd> readEnd{ReadEnd::Open};
    static constexpr std::chrono::seconds kSkipLogInterval{10};
    LogThrottle skipLog{kSkipLogInterval};
};
