// ProtocolHandler: one per connection, from the server's hello on. Turns every server
// message after the hello into a thread event or hands it to the USB device bridge, and
// turns request events on the bus into the exact messages the server expects.
//
// Owns: the receive queue (and every message in it), the receive thread, the set of UAS
// devices in use on this connection, the binds sent on it and not yet answered. Reads from its Connection: the id, the server texts,
// uuid, version and UAS support, the transport's host and port; sends with queueMsg.
//
// Threads: created, started and (request handlers, handleDeviceInfo) run on the main
// thread; takeFromConnection on the connection's receive thread, which runs the transfer
// answers' handlers itself (they end in the driver's finishTransferAnswer) and queues the
// rest with rxPut (null from the close routine); the other receive handlers on the
// handler's own thread (rxThreadRoutine). beginStop() from the connection's close
// routine before it joins the receive thread; stop() and the destructor after it, after
// unbindHandlers() on the main thread.
// Bounds: at most kMaxEventsOnBus of this handler's events wait on the bus; the handler
// thread waits for room (so the queue, then TCP, hold a flooding server back) until
// beginStop(), after which its events are dropped. Transfer answers never wait there.
// Every log line a server can cause goes through `peerLog`.
// Locks: `rxMutex` guards only `rxQueue` and its byte count (rxPut waits on it for
// room) and is never held while a message is handled;
// `uasMutex` guards `uasDevices`; `bindsMutex` guards `bindsUnanswered`; the connection's `infoMutex` is taken alone to copy
// its descriptive fields; the event window's and peerLog's own mutexes. None is held
// while another lock is taken.
#pragma once

#include "app/EventWindow.h"
#include "app/PeerLog.h"
#include "connection/ConnectionMessages.h"
#include "connection/MessageHeader.h"
#include "connection/NoticeLimiter.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <thread>

class Connection;
class LocalApplication;
class ClientDriver;
class ClientDriverSlot;

class ProtocolHandler : public wxObject {
public:
    ProtocolHandler(Connection* connection, LocalApplication* app, const ClientDriverSlot* driverRef);
    // Unbinds its handlers if still bound; ends the thread if still running; frees what
    // is left in its queue.
    ~ProtocolHandler() override;

    // Starts rxThreadRoutine, binds the request handlers, queues MSG_CLIENT_READY; false
    // (nothing bound) without the application or when no thread could be made.
    bool start();
    // Any thread: the connection is closing. A receive handler waiting for room on the
    // bus goes on, and from now on nothing more is posted.
    void beginStop();
    // Ends and joins rxThreadRoutine (pushes the end marker).
    void stop();
    // Unbinds every request handler that start() bound, in the same order (main thread;
    // the connection's close handling calls it before its close routine runs).
    void unbindHandlers();
    // Any thread; takes ownership; null ends the receive thread. Waits while the queue
    // holds more than kRxQueueMaxBytes, so a server that sends faster than the handler
    // works is held back by TCP instead of growing the queue.
    void rxPut(uint8_t* msg);
    static constexpr size_t kRxQueueMaxBytes = 8u << 20;
    // This handler's events that may wait on the bus at once.
    static constexpr unsigned kMaxEventsOnBus = 64;
    // The connection's receive thread, for every message after the hello; takes
    // ownership. Transfer answers are finished on the calling thread, the rest queued.
    void takeFromConnection(uint8_t* msg);
    // True for the types takeFromConnection finishes on the calling thread.
    static bool isTransferAnswer(uint8_t type);

    // The receive thread's body.
    void rxThreadRoutine();

    // Receive handlers (handler thread); each owns the message it is given.
    void forwardToDriver(MessagePtr msg);
    // A transfer answer to the driver, finished on this thread.
    void answerTransfer(MessagePtr msg);
    // The bridge, or null while none exists.
    ClientDriver* currentDriver() const;
    void handleDeviceInfoMsg(MessagePtr msg);
    void handleBindAck(MessagePtr msg);
    void handleUnbindAck(MessagePtr msg);
    void handleServerNotice(MessagePtr msg);
    void handleServerMessage(MessagePtr msg);
    void handleServerConfigChangedMsg(MessagePtr msg);
    void handleIsoTransferAckCompact(MessagePtr msg);
    void handleCtrlTransferAck(MessagePtr msg);
    void handlePowerPortAck(MessagePtr msg);
    void handleGetTimeInUseAck(MessagePtr msg);
    void handleRequestUseDevice(MessagePtr msg);
    void handleStartServerAdminAck(MessagePtr msg);
    void handleRemoteExecResponse(MessagePtr msg);
    void handleListReverseClientsAck(MessagePtr msg);
    void handleRequest78Ack(MessagePtr msg);

    // Request handlers (main thread), bound on the application object.
    void handlePerformUseDevice(wxThreadEvent& ev);
    void handlePerformStopUsingDevice(wxThreadEvent& ev);
    void handleRenameServer(wxThreadEvent& ev);
    void handleRenameServerByHostPort(wxThreadEvent& ev);
    void handleSetDeviceNickname(wxThreadEvent& ev);
    void handleSendCustomEvent(wxThreadEvent& ev);
    void handlePortPower(wxThreadEvent& ev);
    void handleStartServerAdmin(wxThreadEvent& ev);
    void handleRemoteExec(wxThreadEvent& ev);
    void handleEncryptedRequest(wxThreadEvent& ev);
    void handlePerformIgnoreDevice(wxThreadEvent& ev);
    void handleAddReverseClient(wxThreadEvent& ev);
    void handleRemoveReverseClient(wxThreadEvent& ev);
    void handleRequest80(wxThreadEvent& ev);
    void handleListReverseClients(wxThreadEvent& ev);
    void handleRequest78(wxThreadEvent& ev);
    void handleGetTimeInUse(wxThreadEvent& ev);
    void handleUseDeviceWithPassword(wxThreadEvent& ev);
    void handleToggleWaypost(wxThreadEvent& ev);
    void handleDeviceInfo(wxThreadEvent& ev);
    void handleClaimPort(wxThreadEvent& ev);
    void handleReleasePort(wxThreadEvent& ev);

    void sendReverseClientRequest(bool add, const wxThreadEvent& ev);

    // True while `address` is a UAS device in use on this connection.
    bool isUasDevice(uint32_t address);

private:
    using ReceiveHandler = void (ProtocolHandler::*)(MessagePtr);

    // What the handlers read from the connection, copied under its infoMutex (the
    // server name changes on the main thread while the handler thread reads it).
    ServerHelloFields serverInfo() const;
    uint16_t connectionId() const;
    // False when the server's texts exceed their rate.
    bool admitText();
    // The next entry of the queue (null: the end), waiting for one.
    MessagePtr takeNext();
    // Logs a too-short message of `what`; its owner drops it.
    void dropShort(const MessagePtr& msg, const char* what);
    // Posts on the bus once there is room; drops the event once the handler is stopping.
    template <class T>
    void post(int id, const T& record);
    void postText(int id, const wxString& text);
    // Queues on the connection, or frees when there is nothing to send.
    void send(uint8_t* msg);
    // Sends a bind of `address`, counted until its answer (main thread).
    void sendBind(uint32_t address, uint8_t* msg);
    // Takes one unanswered bind of `address`; false when none was sent (handler thread).
    bool takeUnansweredBind(uint32_t address);
    bool isMine(uint16_t recordConnectionId) const;
    bool isMySerial(const wxString& serial) const;

    std::array<ReceiveHandler, 256> dispatchTable{};
    wxMutex rxMutex;
    wxCondition rxCondition{rxMutex};
    std::deque<MessagePtr> rxQueue;
    size_t rxQueueBytes = 0;
    wxCondition rxSpace{rxMutex};
    NoticeLimiter textLimiter;  // handler thread only
    EventWindow eventWindow{kMaxEventsOnBus};
    PeerLog peerLog;
    const ClientDriverSlot* driverRef = nullptr;
    Connection* connection = nullptr;
    LocalApplication* app = nullptr;
    std::thread rxThread;
    wxMutex uasMutex;
    std::set<uint32_t> uasDevices;
    // Only an answer to a bind of ours may defer a use. Each "wait" queues one use for
    // when the device is free, and nothing else bounds that queue; a server that wants
    // a device used asks with its own message, which goes the ordinary way of a use
    // request. So the waiting uses are bounded by the binds sent.
    wxMutex bindsMutex;
    std::map<uint32_t, uint32_t> bindsUnanswered;  // address -> binds sent, not answered
    bool handlersBound = false;
};
