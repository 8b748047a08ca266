// Connection: the client's link to one server. Owns the server's Transport, the send
// queue (and every message in it), the ProtocolHandler once the hello has been
// accepted, and the connect, send, receive and ping threads; a detached close thread
// ends them all and posts the closed state, after which the ConnectionManager deletes
// the connection on the main thread. Every cause of a close (the ping time-out, the end
// of the receive stream, a failed send, a request on the bus) takes one road:
// EVT_CLOSE_CONNECTION, handled on the main thread, which starts the close thread.
//
// Threads: construction, the four event handlers and the destructor run on the main
// thread; queueMsg on any thread; the thread routines on their own threads. The USB
// device bridge's per-device threads send their requests themselves (enterDirectSend,
// sendDirect); the protocol handler's requests, and pings and time replies once the
// hello is handled, go through the send queue and the send thread. Before the hello
// (a peer not yet known to be a server) only the receive and ping threads run: the
// receive thread writes the login and starts the ping thread, they write pings and time
// replies themselves.
//
// Sending: whoever holds sendLock writes to the transport, and writes everything waiting
// in the outbox with its own message, in one vectored write. A thread that finds the
// lock taken leaves its message in the outbox and returns: the holder sends it. So a
// writer blocked on a full socket holds back only its own device, and no message waits
// for a wake-up.
//
// Locks: startMutex serialises the connect routine, the hello handling and the close
// routine; sendMutex guards sendQueue; outboxMutex guards outbox and the direct-sender
// count; sendLock the transport's send side, sendFailed, batch and sendBuffers;
// handlerMutex the hello rendezvous; receiveTimeMutex lastReceiveTime; infoMutex the
// descriptive fields (names, version, uuid, waypost data) while they are written or
// copied. Order: startMutex before sendMutex, outboxMutex or handlerMutex; sendLock
// before outboxMutex; the manager's mutex may be held while sendMutex or outboxMutex is
// taken, never sendLock; infoMutex is taken alone.
#pragma once

#include "connection/ConnectionMessages.h"
#include "connection/Transport.h"
#include "connection/TransportOwner.h"
#include "records/ConnectionEvent.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class Transport;
class LocalApplication;
class ClientDriverSlot;
class ProtocolHandler;

class Connection : public wxObject, public TransportOwner {
public:
    // Takes ownership of `transport`; binds the handlers; starts the connect thread, or
    // the connection itself for a socket a server opened to us.
    Connection(Transport* transport, uint16_t id, const wxString& foundName, LocalApplication* app,
               const ClientDriverSlot* driverRef);
    ~Connection() override;

    // Any thread; takes ownership of `msg`; null ends the send thread. The send thread
    // starts once the hello is handled: what is queued before waits for it.
    void queueMsg(uint8_t* msg);
    // A per-device thread's request, sent from that thread. enterDirectSend (under the
    // manager's mutex, which keeps the connection alive meanwhile) is false once the
    // connection is closing; after true, sendDirect takes ownership of `msg`, sends it
    // (or leaves it to the writer holding the send lock) and ends the direct send. The
    // close routine waits for direct sends before the descriptor is released.
    bool enterDirectSend();
    void sendDirect(uint8_t* msg);
    // Posts the connection's present state as EVT_CONNECTION_STATE.
    void postConnectionEvent();
    // The record postConnectionEvent posts.
    ConnectionEvent makeConnectionEvent();

    // Descriptive fields: written by the receive thread (hello) and the main thread
    // (config change) under infoMutex; read by others under the manager's mutex (the
    // protocol handler also under infoMutex).
    ServerHelloFields server;
    wxString host;
    int port = 0;
    bool secure = false;
    int64_t connectedTime = 0;
    wxMutex infoMutex;
    // A copy of `server` taken under infoMutex.
    ServerHelloFields serverFields();

    Transport* transport;
    // Set on the main thread by the hello rendezvous; null before and when refused.
    ProtocolHandler* protocolHandler = nullptr;

    // Where a wrong protocol version sends the user.
    static const char* const kDownloadAddress;

private:
    // Binds (or unbinds) the handlers below on the bus, from one list.
    void bindHandlers(bool bind);
    void handleCloseConnection(wxThreadEvent& ev);
    void handleServerConfigChanged(wxThreadEvent& ev);
    void handleSetServerDebugLevel(wxThreadEvent& ev);
    void handleCreateProtocolHandler(wxThreadEvent& ev);

    void connectThreadRoutine();
    void onConnected();
    void closeOnConnectError(const wxString& text);
    void sendThreadRoutine();
    // Puts `msg` into the outbox and writes the outbox unless another thread holds the
    // send lock.
    void post(uint8_t* msg);
    void flushOutbox();
    // The receive and ping threads' messages (time replies, pings): queued once the
    // send thread runs, written at once before (post).
    void sendEarly(uint8_t* msg);
    // The receive thread: sends the login, starts the ping thread, then receives.
    void loginThenReceive();
    void receiveThreadRoutine();
    void serverPingThreadRoutine();
    void closeThreadRoutine();
    static void delayedCloseThreadRoutine(uint16_t connectionId);
    // Why a connection closes; the first reason given wins.
    enum class CloseReason { None, ServerClosed, PingTimeout, ReadError, SendFailed, NoThread, ClosedHere };
    static const char* closeReasonText(CloseReason reason);
    // Any worker: records the reason and asks the main thread for the close, the road
    // that every cause shares (the ping time-out, the end of the stream, a failed send).
    void requestClose(CloseReason reason);
    void handleHello(uint8_t* hello);
    void bindToProtocolHandler(const uint8_t* hello);
    // Ends every thread and releases the transport's resources; false when the
    // connection was closed before. Caller holds nothing.
    bool stopAll();
    void sleepPing(int seconds);

    LocalApplication* application;
    const ClientDriverSlot* driverRef;
    wxEvtHandler* bus;

    int pingInterval = 3;
    int pingTimeout = 10;
    std::atomic<int> state{ConnectionEvent::StateNotStarted};
    std::atomic<bool> stopPing{false};
    std::atomic<bool> closeRequested{false};
    std::atomic<bool> sendThreadStarted{false};
    std::atomic<int> closeReason{int(CloseReason::None)};
    bool closeStarted = false;  // main thread only
    // A close that found no thread: the first is asked again at once, the next ones after
    // closeRetry's pause, so that the queue does not spin while threads stay unavailable.
    // Main thread only.
    int closeThreadMisses = 0;
    wxTimer closeRetry;
    bool helloHandled = false;  // receive thread only

    wxMutex startMutex;
    wxMutex sendMutex;
    wxCondition sendCondition{sendMutex};
    std::deque<uint8_t*> sendQueue;
    std::mutex outboxMutex;
    std::condition_variable directSendersGone;
    std::vector<uint8_t*> outbox;
    int directSenders = 0;
    bool directSendClosed = false;
    std::mutex sendLock;
    std::vector<uint8_t*> batch;
    Transport::SendBuffers sendBuffers;
    bool sendFailed = false;
    wxMutex handlerMutex;
    wxCondition handlerCondition{handlerMutex};
    bool handlerDecided = false;
    wxMutex receiveTimeMutex;
    std::chrono::steady_clock::time_point lastReceiveTime;
    std::mutex pingWakeMutex;
    std::condition_variable pingWake;

    std::thread connectThread, sendThread, receiveThread, pingThread;
};
