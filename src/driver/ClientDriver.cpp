/*
 * The core of the client's USB bridge. Messages coming up from the platform driver are looked up
 * by type in a dispatch table and forwarded to a server connection, some after a type rewrite
 * chosen by the server's version, or answered locally. Messages going down pass through a
 * mutex-guarded FIFO queue that a blocking consumer drains. Local device ids, bind requests with a
 * lapse time and devices in use each sit under their own mutex. Main-thread events for connection
 * closes, lost devices and shutdown queue unbind notices ahead of the teardown steps that follow.
 */
#include "driver/ClientDriver.h"
#include "app/ThreadLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/ExitWatchdog.h"
#include "app/LocalApplication.h"
#include "app/Product.h"
#include "connection/Connection.h"
#include "connection/ConnectionManager.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "deviceuse/BindFailurePolicy.h"
#include "driver/DriverMessages.h"
#include "driver/LinuxClientDriver.h"
#include "driver/ServerVersionRewrite.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/BindAckEvent.h"
#include "records/ComPortAddedPayload.h"
#include "records/ConnectionEvent.h"

#include <wx/app.h>
#include <wx/log.h>

namespace {
using Product::kDisplayTitle;

// Null when no application object exists yet; bindHandlers then returns early and handlersBound
// stays false, so a later call can still bind.
wxEvtHandler* busTarget()
{
    return wxAppConsole::GetInstance();
}

// The driver's handlers in binding order; unbinding takes the same list.
const EventBus::Binding<ClientDriver> kBindings[] = {
    {EVT_DRIVER_SHUTDOWN, &ClientDriver::handleDriverShutdown},
    {EVT_CONNECTION_STATE, &ClientDriver::handleConnectionState},
    {EVT_DEVICE_INFO, &ClientDriver::handleDeviceInfo},
    {EVT_SET_DRIVER_DEBUG_LEVEL, &ClientDriver::handleSetDebugLevel},
    {EVT_DRIVER_COMMAND, &ClientDriver::handleDriverCommand},
    {EVT_COM_PORT_ADDED, &ClientDriver::handleComPortAdded},
};
} // namespace

ClientDriver::ClientDriver(LocalApplication* app) : application(app)
{
    // With a null application the setting is never read and optimizeIso stays false.
    optimizeIso = application && application->getConfigBool("/General/OptimizeIso", false);
    if (optimizeIso)
        zkLogMessage("Optimizing Isochronous transmission set to ON");

    // The array is value-initialized, so every type not assigned below stays null and
    // handleDriverRxMsg drops it with a warning.
    driverMsgHandlers[MSG_HUB_LOGIN_ACK] = &ClientDriver::handleHubLoginAck;
    driverMsgHandlers[MSG_RESERVED_6] = &ClientDriver::localDriverMsg;
    driverMsgHandlers[MSG_CTRL_TRANSFER] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_BULK_INT_TRANSFER] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_DRIVER_20] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_DRIVER_22] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_CLEAR_HALT] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_DRIVER_28] = &ClientDriver::forwardOrAnswerLocally;
    driverMsgHandlers[MSG_CANCEL_TRANSFER] = &ClientDriver::forwardOrAnswerLocally;
    driverMsgHandlers[MSG_DRIVER_33] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_UNBIND] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_ISO_TRANSFER] = &ClientDriver::forwardIsoTransfer;
    driverMsgHandlers[MSG_DRIVER_50] = &ClientDriver::forwardDriver50;
    driverMsgHandlers[MSG_DRIVER_51] = &ClientDriver::forwardDriver51;
    driverMsgHandlers[MSG_RESERVED_53] = &ClientDriver::localDriverMsg;
    driverMsgHandlers[MSG_DRIVER_59] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_DRIVER_70] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_DRIVER_72] = &ClientDriver::forwardToServer;
    driverMsgHandlers[MSG_DRIVER_74] = &ClientDriver::forwardToServer;

    // Binding in the constructor means the thread-event handlers are live as soon as the object
    // exists, before start() runs.
    bindHandlers();
}

ClientDriver::~ClientDriver()
{
    // Unbinding comes first, so the event bus no longer holds this object while its members are
    // torn down.
    unbindHandlers();
    // Entries still in the queue own their messages, so they are freed here rather than leaked.
    for (DriverQueueEntry& e : driverQueue)
        MessageHeader::freeMessage(e.message);
    driverQueue.clear();
}

ClientDriver* ClientDriver::createAndStart(LocalApplication* app)
{
    // A second call returns the driver already published, without creating or starting another
    // one.
    if (ClientDriver* existing = app->clientDriver.current())
        return existing;
    ClientDriver* driver = new LinuxClientDriver(app);
    // The driver is published before start() runs, so code reached during start can find it
    // through current(). On failure it is deleted and the slot is set back to null.
    app->clientDriver.publish(driver);
    if (driver->start())
        return driver;
    delete driver;
    app->clientDriver.publish(nullptr);
    app->errorOutputter(wxString::Format(
        "The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.", kDisplayTitle,
        kDisplayTitle));
    return nullptr;
}

void ClientDriver::postAttachResult(uint32_t address, uint16_t connectionId, bool attached)
{
    BindAckEvent result;
    result.address = address;
    result.connectionId = connectionId;
    // True maps to Bound and false to Refused; the event carries the address and connection so the
    // waiting command can match it.
    result.result = attached ? BindFailurePolicy::Bound : BindFailurePolicy::Refused;
    EventBus::postPayload(EVT_ATTACH_RESULT, result);
}

void ClientDriver::bindHandlers()
{
    wxEvtHandler* bus = busTarget();
    // Together with handlersBound this makes binding idempotent. The final argument of bindAll
    // chooses between bind (true) and unbind (false) over the same kBindings list.
    if (!bus || handlersBound)
        return;
    EventBus::bindAll(bus, kBindings, this, true);
    handlersBound = true;
}

void ClientDriver::unbindHandlers()
{
    wxEvtHandler* bus = busTarget();
    if (!bus || !handlersBound)
        return;
    EventBus::bindAll(bus, kBindings, this, false);
    handlersBound = false;
}

void ClientDriver::prepareStopUsingDevice(uint32_t address, uint16_t connectionId)
{
    forgetRequestedUse(connectionId, address);
}

// The core ignores driver commands; a subclass may override this.
void ClientDriver::handleDriverCommand(wxThreadEvent&) {}

// ---- the driver queue -----------------------------------------------------------------

void ClientDriver::driverTxPut(uint8_t* msg, uint16_t connectionId)
{
    // The signal is sent while the mutex is held, so a consumer between its empty check and Wait
    // cannot miss it.
    wxMutexLocker lock(driverQueueMutex);
    driverQueue.push_back({msg, connectionId});
    driverQueueCondition.Signal();
}

DriverQueueEntry ClientDriver::driverTxBlockingTake()
{
    wxMutexLocker lock(driverQueueMutex);
    // The loop re-checks after every wake-up. Wait releases driverQueueMutex while blocked, so
    // producers can push in the meantime.
    while (driverQueue.empty())
        driverQueueCondition.Wait();
    DriverQueueEntry e = driverQueue.front();
    driverQueue.pop_front();
    return e;
}

// ---- messages going up ----------------------------------------------------------------

bool ClientDriver::handleDriverRxMsg(uint8_t* msg, uint16_t connectionId)
{
    const uint8_t type = MessageHeader::type(msg);
    // The type is a uint8_t and the table has 255 slots, so only type 255 fails the bounds check
    // and yields null. Example: type 255 leads to a null handler, a warning, the message freed and
    // false returned.
    MsgHandler handler = type < driverMsgHandlers.size() ? driverMsgHandlers[type] : nullptr;
    if (!handler) {
        zkLogWarning("ClientDriver no handler function for msg %d", int(type));
        MessageHeader::freeMessage(msg);
        return false;
    }
    if (application && application->traceMsgs)
        zkLogMessage("d->u:%02d %02d", int(type), int(MessageHeader::address(msg)));
    // From here on the handler owns msg, and its result becomes the caller's answer.
    return (this->*handler)(msg, connectionId);
}

void ClientDriver::traceDown(const uint8_t* msg)
{
    if (application && application->traceMsgs)
        zkLogMessage("u->d:%02d %02d", int(MessageHeader::type(msg)), int(MessageHeader::address(msg)));
}

void ClientDriver::translateToUSBIP(MessagePtr&, uint16_t) {}

void ClientDriver::finishTransferAnswer(uint8_t* msg, uint16_t connectionId)
{
    // The owning pointer frees the message at scope end unless translateToUSBIP takes it. The
    // trace runs first, while msg is certainly still valid.
    MessagePtr owned(msg);
    traceDown(msg);
    translateToUSBIP(owned, connectionId);
}

bool ClientDriver::sendToServer(uint16_t connectionId, uint8_t* msg)
{
    ConnectionManager* manager = application ? application->connectionManager : nullptr;
    // False both without a manager and when the manager refuses the message.
    return manager && manager->sendMsgToConnection(connectionId, msg);
}

bool ClientDriver::readServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision)
{
    ConnectionManager* manager = application ? application->connectionManager : nullptr;
    if (!manager)
        return false;
    // The connection map is read under the manager's mutex, and only the three version bytes are
    // copied out.
    wxMutexLocker lock(manager->mutex);
    auto it = manager->connections.find(connectionId);
    if (it == manager->connections.end() || !it->second)
        return false;
    major = it->second->server.serverMajor;
    minor = it->second->server.serverMinor;
    revision = it->second->server.serverRevision;
    return true;
}

wxString ClientDriver::serverNameOf(uint16_t connectionId)
{
    ConnectionManager* manager = application ? application->connectionManager : nullptr;
    if (!manager)
        return wxString();
    wxMutexLocker lock(manager->mutex);
    auto it = manager->connections.find(connectionId);
    if (it == manager->connections.end() || !it->second)
        return wxString();
    Connection* c = it->second;
    // infoMutex is nested inside the manager's mutex. The name falls back to the serial when
    // empty, and Clone gives the caller a copy of its own.
    wxMutexLocker info(c->infoMutex);
    return wxString(c->server.serverName.empty() ? c->server.serverSerial : c->server.serverName).Clone();
}

bool ClientDriver::forwardToServer(uint8_t* msg, uint16_t connectionId)
{
    if (sendToServer(connectionId, msg))
        return true;
    // A refused message is still owned here, so it is freed before false tells the caller to
    // answer the kernel.
    MessageHeader::freeMessage(msg);
    return false;
}

bool ClientDriver::forwardOrAnswerLocally(uint8_t* msg, uint16_t connectionId)
{
    // Without the OptimizeIso setting, these types go to the server like any other forwarded
    // message.
    if (!optimizeIso)
        return forwardToServer(msg, connectionId);
    // The local answer is built before the send, because once the connection takes msg it no
    // longer belongs to this thread.
    MessagePtr answer = DriverMessages::buildLocalCancelAnswer(msg, 0);
    const bool taken = sendToServer(connectionId, msg);
    // When no connection took the message, the answer's first payload word is overwritten with
    // -19, written little-endian.
    if (!taken && answer)
        WireBytes::putLe32(MessageHeader::payload(answer.get()), uint32_t(-19));
    if (!taken)
        MessageHeader::freeMessage(msg);
    // The answer goes down through the driver queue whatever became of the forward.
    if (answer)
        driverTxPut(answer.release(), connectionId);
    // Answered either way: the local answer carries the outcome.
    return true;
}

bool ClientDriver::forwardRewritten(uint8_t* msg, uint16_t connectionId)
{
    uint8_t major = 0, minor = 0, revision = 0;
    // Without a known server version the message is dropped, and false makes the caller answer the
    // kernel.
    if (!readServerVersion(connectionId, major, minor, revision)) {
        MessageHeader::freeMessage(msg);
        return false;
    }
    // The type byte is replaced in place with the type ServerVersionRewrite picks for this
    // server's major, minor and revision.
    MessageHeader::setType(msg, ServerVersionRewrite::rewrittenType(MessageHeader::type(msg), major, minor, revision));
    return forwardToServer(msg, connectionId);
}

bool ClientDriver::forwardIsoTransfer(uint8_t* msg, uint16_t connectionId)
{
    // This wrapper and the next two exist only so that each of these message types has its own
    // table entry; all three share forwardRewritten.
    return forwardRewritten(msg, connectionId);
}

bool ClientDriver::forwardDriver50(uint8_t* msg, uint16_t connectionId)
{
    return forwardRewritten(msg, connectionId);
}

bool ClientDriver::forwardDriver51(uint8_t* msg, uint16_t connectionId)
{
    return forwardRewritten(msg, connectionId);
}

bool ClientDriver::handleHubLoginAck(uint8_t* msg, uint16_t)
{
    uint8_t version = 0;
    // The message is read only within its own length.
    if (DriverMessages::readHubLoginVersion(msg, MessageHeader::totalSize(msg), version)) {
        // driverVersion keeps its initial 255 until an ack with a readable version arrives. An
        // unreadable ack is freed without signalling.
        driverVersion = version;
        zkLogInfo("Connected to the %s Driver (Version %d)", kDisplayTitle, int(driverVersion));
        // The signal is sent under loginAckMutex, so a thread waiting on loginAckCondition wakes
        // once the login is acknowledged.
        wxMutexLocker lock(loginAckMutex);
        loginAckCondition.Signal();
    }
    MessageHeader::freeMessage(msg);
    return true;
}

bool ClientDriver::localDriverMsg(uint8_t* msg, uint16_t connectionId)
{
    // This always returns true, because the message counts as handled locally; the virtual hook
    // owns it and must free it.
    handleLocalDriverMsg(msg, connectionId);
    return true;
}

void ClientDriver::handleLocalDriverMsg(uint8_t* msg, uint16_t)
{
    // The core does nothing with such messages except free them.
    MessageHeader::freeMessage(msg);
}

// ---- local device ids -------------------------------------------------------------------

uint8_t ClientDriver::compressAddress(uint16_t connectionId, uint32_t address)
{
    uint8_t id = 0;
    {
        wxMutexLocker lock(addressTableMutex);
        // The lock covers only the table call, so the error below is logged outside
        // addressTableMutex. A result of 0 means no slot was free.
        id = addressTable.compressAddress(connectionId, address);
    }
    if (id == 0)
        zkLogError("%s", AddressTable::kFullText);
    return id;
}

uint64_t ClientDriver::deviceKeyOf(uint32_t localId)
{
    wxMutexLocker lock(addressTableMutex);
    return addressTable.keyOf(localId);
}

void ClientDriver::releaseAddresses(uint16_t connectionId)
{
    wxMutexLocker lock(addressTableMutex);
    addressTable.releaseConnection(connectionId);
}

void ClientDriver::releaseAddress(uint16_t connectionId, uint32_t address)
{
    wxMutexLocker lock(addressTableMutex);
    addressTable.releaseDevice(connectionId, address);
}

// ---- devices in use and requested uses ------------------------------------------------

void ClientDriver::registerRequestedUse(uint16_t connectionId, uint32_t address)
{
    wxMutexLocker lock(devicesInUseMutex);
    // The key combines the connection and the address. Registering again only moves the lapse
    // time, for example to now plus the default 30000 ms.
    requestedUses[AddressTable::deviceKey(connectionId, address)] =
        std::chrono::steady_clock::now() + requestedUseLifetime;
}

void ClientDriver::forgetRequestedUse(uint16_t connectionId, uint32_t address)
{
    wxMutexLocker lock(devicesInUseMutex);
    requestedUses.erase(AddressTable::deviceKey(connectionId, address));
}

bool ClientDriver::takeRequestedUse(uint16_t connectionId, uint32_t address)
{
    wxMutexLocker lock(devicesInUseMutex);
    return takeRequestedUseLocked(AddressTable::deviceKey(connectionId, address));
}

bool ClientDriver::takeRequestedUseLocked(uint64_t key)
{
    auto it = requestedUses.find(key);
    if (it == requestedUses.end())
        return false;
    // The entry is erased whether it is current or lapsed. Example: a use registered at t and
    // answered at t+31 s returns false and is gone afterwards.
    const bool current = std::chrono::steady_clock::now() < it->second;
    requestedUses.erase(it);
    return current;
}

bool ClientDriver::claimRequestedUse(uint16_t connectionId, uint32_t address)
{
    const uint64_t key = AddressTable::deviceKey(connectionId, address);
    // The key is computed outside the lock. Taking the use and marking the device happen under one
    // lock, so a release cannot fall between the two steps.
    wxMutexLocker lock(devicesInUseMutex);
    if (!takeRequestedUseLocked(key))
        return false;
    // emplace leaves an existing entry and its tag unchanged.
    devicesInUse.emplace(key, 0);
    return true;
}

void ClientDriver::addDeviceInUse(uint64_t key)
{
    wxMutexLocker lock(devicesInUseMutex);
    devicesInUse.emplace(key, 0);
}

void ClientDriver::removeDeviceInUse(uint64_t key)
{
    wxMutexLocker lock(devicesInUseMutex);
    devicesInUse.erase(key);
}

bool ClientDriver::servesDevice(uint16_t, uint32_t)
{
    // The core attaches nothing itself, so it reports every bound device as served.
    return true;
}

size_t ClientDriver::devicesInUseCount()
{
    wxMutexLocker lock(devicesInUseMutex);
    return devicesInUse.size();
}

void ClientDriver::releaseDevicesInUse(bool all, uint16_t connectionId)
{
    wxMutexLocker lock(devicesInUseMutex);
    // Erasing through the returned iterator keeps the walk valid while entries are removed.
    for (auto it = devicesInUse.begin(); it != devicesInUse.end();) {
        const uint16_t conn = AddressTable::connectionOf(it->first);
        if (!all && conn != connectionId) {
            ++it;
            continue;
        }
        // Each notice carries the device's own connection id. driverQueueMutex is taken inside
        // devicesInUseMutex here, which matches the required lock order.
        MessagePtr ack = DriverMessages::buildUnbindAck(AddressTable::addressOf(it->first));
        if (ack)
            driverTxPut(ack.release(), conn);
        it = devicesInUse.erase(it);
    }
    // Pending requests of the same connection, or all of them, are dropped too, so a late bind
    // answer for them is refused.
    for (auto it = requestedUses.begin(); it != requestedUses.end();)
        it = all || AddressTable::connectionOf(it->first) == connectionId ? requestedUses.erase(it) : std::next(it);
}

// ---- thread-event handlers -------------------------------------------------------------

void ClientDriver::handleDeviceInfo(wxThreadEvent& ev)
{
    // Skip lets any other handler bound to this event still receive it.
    ev.Skip();
    DeviceEvent record;
    // The handler goes on only for records that parse and say the device was removed or is used by
    // another client.
    if (!EventBus::payload(ev, record) || !(record.isRemoved() || record.isInUseByOtherClient()))
        return;
    // The server will not answer an unbind for a device it no longer has: the driver
    // thread detaches it on a local notice, as when the connection closes.
    if (queueLocalDetach(AddressTable::deviceKey(record.connectionId, record.address)))
        zkLogMessage("Device %u of connection %u is %s; detaching it", unsigned(record.address),
                     unsigned(record.connectionId),
                     record.isRemoved() ? "gone from its server" : "in use by another client");
}

bool ClientDriver::queueLocalDetach(uint64_t key)
{
    wxMutexLocker lock(devicesInUseMutex);
    // erase returns 0 for a device not in use, so a repeated record queues nothing and logs
    // nothing.
    if (devicesInUse.erase(key) == 0)
        return false;
    MessagePtr notice = DriverMessages::buildUnbindAck(AddressTable::addressOf(key));
    if (notice)
        driverTxPut(notice.release(), AddressTable::connectionOf(key));
    return true;
}

void ClientDriver::handleConnectionState(wxThreadEvent& ev)
{
    ev.Skip();
    ConnectionEvent state;
    // Only a closed state needs work here; every other state is left to other handlers.
    if (!EventBus::payload(ev, state) || state.state != ConnectionEvent::StateClosed)
        return;
    // Unbind notices first, so that the driver thread detaches the devices before the
    // connection's local ids are freed.
    releaseDevicesInUse(false, state.connectionId);
    // The queue is FIFO, so this connection-closed message reaches the consumer after every unbind
    // notice queued above.
    MessagePtr closed = DriverMessages::buildConnectionClosed(state.connectionId);
    if (closed)
        driverTxPut(closed.release(), state.connectionId);
}

void ClientDriver::handleComPortAdded(wxThreadEvent& ev)
{
    ComPortAddedPayload payload;
    if (!EventBus::payload(ev, payload))
        return;
    wxMutexLocker lock(devicesInUseMutex);
    for (const auto& entry : devicesInUse) {
        // The match is on the tag stored with each device in use. Only the first device whose tag
        // equals the payload's deviceKey gets the port.
        if (entry.second != payload.deviceKey)
            continue;
        AddressConnIdStringPayload out(AddressTable::addressOf(entry.first), AddressTable::connectionOf(entry.first),
                                       payload.comPortName);
        EventBus::postPayload(EVT_SET_DEVICE_COM_PORT, out);
        return;
    }
}

void ClientDriver::handleDriverShutdown(wxThreadEvent&)
{
    // Shutdown order: record the step with the watchdog, stop receiving events, stop the platform
    // driver, then ask the connections to shut down.
    ExitWatchdog::reached("detaching the devices");
    unbindHandlers();
    stop();
    EventBus::post(EVT_SHUTDOWN_CONNECTIONS);
}
