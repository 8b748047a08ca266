// ClientDriver: the platform-independent core of the USB device bridge. Owns the driver
// queue (messages going down to the platform driver), the dispatch table for messages
// coming up from it, the table of local device ids, the devices this client has attached
// and the uses it has asked for, and its thread-event handlers. LinuxClientDriver is the
// one concrete platform driver.
//
// Threads:
//  - main thread: createAndStart, the thread-event handlers, registerRequestedUse (the
//    device-use code and the protocol handlers), prepareStopUsingDevice, destruction;
//  - the platform driver's per-device threads: handleDriverRxMsg and the forwards,
//    compressAddress readers, driverTxPut of local answers;
//  - the platform driver's queue consumer: driverTxBlockingTake, compressAddress,
//    takeRequestedUse;
//  - the protocol handlers' receive threads: driverTxPut, forgetRequestedUse;
//  - the connections' receive threads: finishTransferAnswer (a server's transfer answer
//    goes straight to the kernel from the thread that read it).
//
// Locks (each guards only what is named):
//  devicesInUseMutex  devicesInUse and requestedUses
//  driverQueueMutex   driverQueue (with driverQueueCondition)
//  addressTableMutex  addressTable
//  loginAckMutex      pairs with loginAckCondition
// Order: devicesInUseMutex before driverQueueMutex, never the reverse; the platform
// driver's attachedDevicesMutex before addressTableMutex. No driver lock is held while the
// connection manager's mutex is taken (sendToServer, readServerVersion, serverNameOf).
#pragma once

#include "connection/MessageHeader.h"
#include "driver/AddressTable.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/thread.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

class LocalApplication;

// One element of the driver queue; a null message is the end marker.
struct DriverQueueEntry {
    uint8_t* message = nullptr; // owned by whoever holds the entry
    uint16_t connectionId = 0;
};

class ClientDriver : public wxObject {
public:
    using MsgHandler = bool (ClientDriver::*)(uint8_t* msg, uint16_t connectionId);

    ~ClientDriver() override;

    // Creates and starts the platform driver on first need (main thread) and publishes it
    // in the application's clientDriver; null when its start failed (after telling the user).
    static ClientDriver* createAndStart(LocalApplication* app);
    // Any thread: tells the command that waits for a use whether the device is now served
    // here (EVT_ATTACH_RESULT); the server's record alone says only that it is bound. Also
    // a use that no bridge could start for.
    static void postAttachResult(uint32_t address, uint16_t connectionId, bool attached);

    virtual bool start() = 0;
    virtual void stop() = 0;
    // Called by the protocol handler just before it sends a stop-using request: a bind
    // still unanswered is no longer wanted.
    virtual void prepareStopUsingDevice(uint32_t address, uint16_t connectionId);

    // Any thread; takes ownership of `msg` (null is the end marker).
    void driverTxPut(uint8_t* msg, uint16_t connectionId);
    // The queue consumer only: waits for and removes the front entry.
    DriverQueueEntry driverTxBlockingTake();

    // A server's answer to a transfer (control, bulk/interrupt, isochronous, clear-halt),
    // finished on the calling thread, the connection's receive thread: written to the
    // device socket of its pending request, or dropped when none waits. Takes ownership;
    // traced with -m like every message the driver thread takes.
    void finishTransferAnswer(uint8_t* msg, uint16_t connectionId);

    // Entry for every message the platform driver produces; takes ownership. True when a
    // connection took the message or it was answered locally, false when it was dropped
    // (no handler, or no connection): the caller then answers the kernel itself.
    bool handleDriverRxMsg(uint8_t* msg, uint16_t connectionId);

    // The local device id of a device, allocating one; 0 when the table is full (logged).
    uint8_t compressAddress(uint16_t connectionId, uint32_t address);
    // The device key of a local id (0 when the slot is free); allocates nothing.
    uint64_t deviceKeyOf(uint32_t localId);

    // Every bind this client sends is registered; a bind answer for a device nobody asked
    // for is refused. A registration ends with the answer, a refusal, a stop-use, the
    // connection's close or the driver's stop, and lapses after requestedUseLifetime, so
    // a later unsolicited answer is refused. Any thread.
    void registerRequestedUse(uint16_t connectionId, uint32_t address);
    void forgetRequestedUse(uint16_t connectionId, uint32_t address);
    std::chrono::milliseconds requestedUseLifetime{30000};

    size_t devicesInUseCount();
    // Whether a device bound to this client is attached and served here; main thread. The
    // core attaches nothing itself, so for it every bound device is.
    virtual bool servesDevice(uint16_t connectionId, uint32_t address);

    // Thread-event handlers (main thread), bound at creation.
    void handleDriverShutdown(wxThreadEvent& ev);
    void handleConnectionState(wxThreadEvent& ev);
    // A record saying a device in use here is gone or in use by another client queues its
    // detach (a local unbind notice) at once.
    void handleDeviceInfo(wxThreadEvent& ev);
    virtual void handleSetDebugLevel(wxThreadEvent& ev) = 0;
    virtual void handleDriverCommand(wxThreadEvent& ev);
    void handleComPortAdded(wxThreadEvent& ev);

    uint8_t driverVersion = 255;
    bool optimizeIso = false;

protected:
    explicit ClientDriver(LocalApplication* app);

    void bindHandlers();
    void unbindHandlers();

    // The way up to a server: ConnectionManager::sendMsgToConnection (false leaves the
    // message with the caller) and the server's version under the manager's mutex.
    // Virtual so that tests can stand in for the connections.
    virtual bool sendToServer(uint16_t connectionId, uint8_t* msg);
    virtual bool readServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision);
    // The server's name (its serial before the hello) for log records; "" without one.
    wxString serverNameOf(uint16_t connectionId);

    // Dispatch-table entries; each owns the message it is given.
    bool forwardToServer(uint8_t* msg, uint16_t connectionId);
    bool forwardOrAnswerLocally(uint8_t* msg, uint16_t connectionId);
    bool forwardIsoTransfer(uint8_t* msg, uint16_t connectionId);
    bool forwardDriver50(uint8_t* msg, uint16_t connectionId);
    bool forwardDriver51(uint8_t* msg, uint16_t connectionId);
    bool forwardRewritten(uint8_t* msg, uint16_t connectionId);
    bool handleHubLoginAck(uint8_t* msg, uint16_t connectionId);
    bool localDriverMsg(uint8_t* msg, uint16_t connectionId);
    virtual void handleLocalDriverMsg(uint8_t* msg, uint16_t connectionId);
    // Writes the reply to a server's answer to the kernel; may take `msg` (a reply that
    // waits for the kernel keeps the answer it points into). The core has no kernel to
    // answer.
    virtual void translateToUSBIP(MessagePtr& msg, uint16_t connectionId);
    // The -m trace line of a message going down to the platform driver.
    void traceDown(const uint8_t* msg);

    // Takes (and forgets) a registered use; false when none was registered or it lapsed.
    bool takeRequestedUse(uint16_t connectionId, uint32_t address);
    // Takes a registered use and, in the same step, marks the device in use (tag 0), so
    // that a release from then on queues its unbind notice behind the attach under way;
    // false (nothing marked) when none was registered or it lapsed.
    bool claimRequestedUse(uint16_t connectionId, uint32_t address);
    // Marks a device attached (tag 0) / no longer attached.
    void addDeviceInUse(uint64_t key);
    void removeDeviceInUse(uint64_t key);
    // Forgets a device in use and queues its local unbind notice (the driver thread then
    // detaches it); false when it was not in use. Any thread.
    bool queueLocalDetach(uint64_t key);
    // Queues an unbind notice for every device in use (of `connectionId`, or all when
    // `all`) and forgets them; under devicesInUseMutex, queue mutex inside.
    void releaseDevicesInUse(bool all, uint16_t connectionId);
    // Frees every local id of a closed connection.
    void releaseAddresses(uint16_t connectionId);
    // Frees the local id of one device.
    void releaseAddress(uint16_t connectionId, uint32_t address);

    LocalApplication* application;
    std::thread driverTxThread;

    wxMutex devicesInUseMutex;
    wxMutex loginAckMutex;
    wxMutex driverQueueMutex;
    wxMutex addressTableMutex;

private:
    bool takeRequestedUseLocked(uint64_t key); // devicesInUseMutex held

    std::array<MsgHandler, 255> driverMsgHandlers{};
    std::unordered_map<uint64_t, uint16_t> devicesInUse;
    std::map<uint64_t, std::chrono::steady_clock::time_point> requestedUses;  // key -> lapses at
    AddressTable addressTable;
    std::deque<DriverQueueEntry> driverQueue;
    wxCondition driverQueueCondition{driverQueueMutex};
    wxCondition loginAckCondition{loginAckMutex};
    bool handlersBound = false;
};
