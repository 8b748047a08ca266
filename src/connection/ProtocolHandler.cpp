/*
 * Carries one connection's server messages to the rest of the application, and the application's
 * requests to the server. The connection's receive thread hands each message to
 * takeFromConnection. Transfer answers go straight to the client driver on that thread. Everything
 * else waits in a byte-bounded queue that this handler's own thread drains, choosing a receive
 * handler by message type from dispatchTable and posting events through eventWindow. Main-thread
 * request handlers, bound in start() and unbound on destruction, keep only events whose connection
 * id or server serial is this connection's, and queue the messages they build on the connection.
 * Binds are counted per device address so that a "wait" answer can be matched to a request of
 * ours, and uasDevices, kept from device-info events, lets control answers have their UAS parts
 * rewritten for servers without UASP.
 */
#include "connection/ProtocolHandler.h"
#include "app/ThreadLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/ThreadStart.h"
#include "connection/Connection.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolPayloads.h"
#include "connection/Transport.h"
#include "driver/ClientDriver.h"
#include "driver/ClientDriverSlot.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/BindAckEvent.h"
#include "records/DeviceEvent.h"
#include "records/EncryptedRequest.h"
#include "records/GetTimeInUseAckPayload.h"
#include "records/IgnoreDevicePayload.h"
#include "records/ListReverseClientsAckPayload.h"
#include "records/MessageBoxEvent.h"
#include "records/PortPowerControlPayload.h"
#include "records/QualifiedAddressPayload.h"
#include "records/RemoteExecResponse.h"
#include "records/RenameServerByHostnamePortEvent.h"
#include "records/RenameServerPayload.h"
#include "records/ReversePayload.h"
#include "records/ServerConfigChangedEvent.h"
#include "records/SetDeviceNicknamePayload.h"
#include "records/StartServerAdminPayload.h"
#include "records/StringPayload.h"
#include "records/ToggleWaypostPayload.h"
#include "records/UnbindAckEvent.h"
#include "resources/Resources.h"

#include <wx/app.h>
#include <wx/log.h>

namespace {

// The request handlers in the order they are bound (and unbound).
const EventBus::Binding<ProtocolHandler> kRequestBindings[] = {
    {EVT_PERFORM_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
    {EVT_PERFORM_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
    {EVT_RENAME_SERVER, &ProtocolHandler::handleRenameServer},
    {EVT_RENAME_SERVER_BY_HOST_PORT, &ProtocolHandler::handleRenameServerByHostPort},
    {EVT_SET_DEVICE_NICKNAME, &ProtocolHandler::handleSetDeviceNickname},
    {EVT_SEND_CUSTOM_EVENT, &ProtocolHandler::handleSendCustomEvent},
    {EVT_PORT_POWER, &ProtocolHandler::handlePortPower},
    {EVT_START_SERVER_ADMIN, &ProtocolHandler::handleStartServerAdmin},
    {EVT_REMOTE_EXEC, &ProtocolHandler::handleRemoteExec},
    {EVT_ENCRYPTED_REQUEST, &ProtocolHandler::handleEncryptedRequest},
    {EVT_PERFORM_IGNORE_DEVICE, &ProtocolHandler::handlePerformIgnoreDevice},
    {EVT_ADD_REVERSE_CLIENT, &ProtocolHandler::handleAddReverseClient},
    {EVT_REMOVE_REVERSE_CLIENT, &ProtocolHandler::handleRemoveReverseClient},
    {EVT_REQUEST_80, &ProtocolHandler::handleRequest80},
    {EVT_LIST_REVERSE_CLIENTS, &ProtocolHandler::handleListReverseClients},
    {EVT_REQUEST_78, &ProtocolHandler::handleRequest78},
    {EVT_GET_TIME_IN_USE, &ProtocolHandler::handleGetTimeInUse},
    {EVT_USE_DEVICE_WITH_PASSWORD, &ProtocolHandler::handleUseDeviceWithPassword},
    {EVT_TOGGLE_WAYPOST, &ProtocolHandler::handleToggleWaypost},
    {EVT_DEVICE_INFO, &ProtocolHandler::handleDeviceInfo},
    {EVT_CLAIM_PORT, &ProtocolHandler::handleClaimPort},
    {EVT_RELEASE_PORT, &ProtocolHandler::handleReleasePort},
};

const uint8_t* payloadOf(const MessagePtr& msg)
{
    return MessageHeader::payload(msg.get());
}

// Taken from the header's length field, not measured; every parser below gets this as its bound.
size_t payloadSize(const MessagePtr& msg)
{
    return MessageHeader::length(msg.get());
}

}  // namespace

// Each message type maps to one receive handler; rxThreadRoutine logs a type whose entry is empty
// instead of calling it.
ProtocolHandler::ProtocolHandler(Connection* conn, LocalApplication* application, const ClientDriverSlot* driver)
    : driverRef(driver), connection(conn), app(application)
{
    auto& t = dispatchTable;
    t[MSG_UNBIND_ACK] = &ProtocolHandler::handleUnbindAck;
    t[MSG_CTRL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    t[MSG_DEVICE_INFO] = &ProtocolHandler::handleDeviceInfoMsg;
    // These answers go to the client driver's own queue without being read here.
    for (uint8_t type : {MSG_DRIVER_20_ACK, MSG_DRIVER_22_ACK, MSG_DRIVER_28_ACK, MSG_CANCEL_TRANSFER_ACK,
                         MSG_DRIVER_32, MSG_DRIVER_33_ACK, MSG_DRIVER_59_ACK, MSG_DRIVER_70_ACK, MSG_DRIVER_72_ACK})
        t[type] = &ProtocolHandler::forwardToDriver;
    // These three, plus the control and compact isochronous answers set below, are the types
    // isTransferAnswer names, which takeFromConnection dispatches on the connection's receive
    // thread.
    for (uint8_t type : {MSG_BULK_INT_TRANSFER_ACK, MSG_CLEAR_HALT_ACK, MSG_ISO_TRANSFER_ACK})
        t[type] = &ProtocolHandler::answerTransfer;
    t[MSG_SERVER_NOTICE] = &ProtocolHandler::handleServerNotice;
    t[MSG_BIND_ACK] = &ProtocolHandler::handleBindAck;
    t[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChangedMsg;
    t[MSG_SERVER_MESSAGE] = &ProtocolHandler::handleServerMessage;
    t[MSG_PORT_POWER_ACK] = &ProtocolHandler::handlePowerPortAck;
    t[MSG_START_SERVER_ADMIN_ACK] = &ProtocolHandler::handleStartServerAdminAck;
    t[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponse;
    t[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAck;
    t[MSG_REQUEST_USE_DEVICE] = &ProtocolHandler::handleRequestUseDevice;
    t[MSG_ISO_TRANSFER_ACK_COMPACT] = &ProtocolHandler::handleIsoTransferAckCompact;
    t[MSG_REQUEST_78_ACK] = &ProtocolHandler::handleRequest78Ack;
    t[MSG_GET_TIME_IN_USE_ACK] = &ProtocolHandler::handleGetTimeInUseAck;
}

// Request handlers are unbound before the handler thread is stopped and joined, so no further
// request event calls into a handler that is being destroyed.
ProtocolHandler::~ProtocolHandler()
{
    unbindHandlers();
    stop();
}

// The handler thread runs before the request handlers are bound and before MSG_CLIENT_READY goes
// out. A false result leaves nothing bound and nothing sent.
bool ProtocolHandler::start()
{
    wxAppConsole* target = wxAppConsole::GetInstance();
    if (!target)
        return false;
    // No thread, no handler: the connection closes instead of the process ending.
    if (!ThreadStart::start(rxThread, [this] { rxThreadRoutine(); }))
        return false;
    EventBus::bindAll(target, kRequestBindings, this, true);
    handlersBound = true;
    // A failed allocation gives null, which send ignores.
    send(MessageHeader::allocate(MSG_CLIENT_READY, 0));
    return true;
}

// handlersBound makes a second call, or one after a failed start, do nothing; the flag is cleared
// even when no app instance is left, and then nothing is unbound.
void ProtocolHandler::unbindHandlers()
{
    if (!handlersBound)
        return;
    handlersBound = false;
    wxAppConsole* target = wxAppConsole::GetInstance();
    if (!target)
        return;
    EventBus::bindAll(target, kRequestBindings, this, false);
}

// As the note in rxPut says, the handler thread waits for room on the event bus only until this is
// called, which stop() does before it joins.
void ProtocolHandler::beginStop()
{
    eventWindow.close();
}

// A null message is the end marker: takeNext returns it and ends rxThreadRoutine's loop. When the
// thread is not joinable (start failed, or an earlier stop already joined it), nothing is queued.
void ProtocolHandler::stop()
{
    beginStop();
    if (!rxThread.joinable())
        return;
    rxPut(nullptr);
    rxThread.join();
}

// A null msg is the end marker; it counts as zero bytes and never waits. An empty queue takes a
// message of any size, so a message larger than kRxQueueMaxBytes cannot wait forever. With even
// one message queued, a new one waits until takeNext has freed enough bytes.
void ProtocolHandler::rxPut(uint8_t* msg)
{
    wxMutexLocker lock(rxMutex);
    if (msg) {
        const size_t size = size_t(MessageHeader::totalSize(msg));
        // The handler thread drains the queue until stop(), which comes only after the
        // connection's receive thread (the one caller that waits here) has ended; it
        // waits for room on the bus only until beginStop(), which comes before that.
        while (!rxQueue.empty() && rxQueueBytes + size > kRxQueueMaxBytes)
            rxSpace.Wait();
        rxQueueBytes += size;
    }
    // The raw pointer is adopted into the queue's MessagePtr, so from here the queue owns it.
    rxQueue.emplace_back(msg);
    rxCondition.Signal();
}

bool ProtocolHandler::isTransferAnswer(uint8_t type)
{
    return type == MSG_BULK_INT_TRANSFER_ACK || type == MSG_CTRL_TRANSFER_ACK || type == MSG_CLEAR_HALT_ACK ||
           type == MSG_ISO_TRANSFER_ACK || type == MSG_ISO_TRANSFER_ACK_COMPACT;
}

// Runs on the connection's receive thread; each message it is given is either handled here or
// queued, and never both.
void ProtocolHandler::takeFromConnection(uint8_t* msg)
{
    // The answers that complete a transfer skip two queues and two threads; their
    // handlers touch nothing the handler thread owns (uasMutex and infoMutex guard what
    // they read), and one reader keeps each device's replies in the server's order.
    const uint8_t type = MessageHeader::type(msg);
    // Each of the five transfer answer types is given an entry in the constructor.
    if (isTransferAnswer(type))
        (this->*dispatchTable[type])(MessagePtr(msg));
    else
        rxPut(msg);
}

// Returns the oldest queued message, or null when the end marker comes. While the queue is idle it
// alternates between two steps. First it calls peerLog.logDue without rxMutex. Then it waits on
// rxCondition, with no end when logDue gave a negative value, or else for that many milliseconds
// plus one. For example, logDue returning 250 means a wait of at most 251 ms, after which logDue
// runs again and logs the count that has come due.
MessagePtr ProtocolHandler::takeNext()
{
    int summaryDue = -1;
    bool summariesLogged = false;
    for (;;) {
        {
            wxMutexLocker lock(rxMutex);
            if (!rxQueue.empty()) {
                MessagePtr msg = std::move(rxQueue.front());
                rxQueue.pop_front();
                if (msg)
                    rxQueueBytes -= size_t(MessageHeader::totalSize(msg.get()));
                // Every waiting rxPut wakes and checks its own size against the room now free.
                rxSpace.Broadcast();
                return msg;
            }
            // Idle: a count held back goes out when its interval is over, also when the
            // server has fallen silent (logged below, without this lock).
            if (summariesLogged) {
                if (summaryDue < 0)
                    rxCondition.Wait();
                else
                    rxCondition.WaitTimeout(unsigned(summaryDue) + 1);
                // Cleared so that the next pass, after a wake or a timeout, calls logDue again
                // before it waits.
                summariesLogged = false;
                continue;
            }
        }
        summaryDue = peerLog.logDue();
        summariesLogged = true;
    }
}

// Handles queued messages in arrival order until the end marker; errors for unknown types are
// rate-limited through peerLog, and logAll then writes out whatever peerLog still holds.
void ProtocolHandler::rxThreadRoutine()
{
    while (MessagePtr msg = takeNext()) {
        const uint8_t type = MessageHeader::type(msg.get());
        if (ReceiveHandler h = dispatchTable[type])
            (this->*h)(std::move(msg));
        else if (peerLog.admit(wxString::Format("(QProtocolHandler) no handler function for msg %d", int(type)),
                               wxLOG_Error))
            zkLogError("(QProtocolHandler) no handler function for msg %d", int(type));
    }
    peerLog.logAll();
}

ServerHelloFields ProtocolHandler::serverInfo() const
{
    return connection->serverFields();
}

uint16_t ProtocolHandler::connectionId() const
{
    return connection->connectionId.load();
}

// The admission key names what and type but not the size, so repeats of one kind share a single
// limit, while the size appears only in the logged line.
void ProtocolHandler::dropShort(const MessagePtr& msg, const char* what)
{
    const int type = int(MessageHeader::type(msg.get()));
    if (peerLog.admit(wxString::Format("(QProtocolHandler) too-short %s messages (type %d)", what, type), wxLOG_Error))
        zkLogError("(QProtocolHandler) %s message (type %d) of %u payload bytes is too short; dropped", what, type,
                   unsigned(payloadSize(msg)));
}

// A record for which acquire gives no slot is dropped, not queued or retried.
template <class T>
void ProtocolHandler::post(int id, const T& record)
{
    if (EventWindow::Slot slot = eventWindow.acquire())
        EventBus::postPayload(id, record, std::move(slot));
}

void ProtocolHandler::postText(int id, const wxString& text)
{
    if (EventWindow::Slot slot = eventWindow.acquire())
        EventBus::postString(id, text, std::move(slot));
}

// Null, from a failed allocation or build, is ignored; any other message goes to
// connection->queueMsg.
void ProtocolHandler::send(uint8_t* msg)
{
    if (msg)
        connection->queueMsg(msg);
}

// ---- receive handlers (handler thread) -------------------------------------------------

ClientDriver* ProtocolHandler::currentDriver() const
{
    // The bridge is created on first need on the main thread; read the pointer afresh.
    return driverRef ? driverRef->current() : nullptr;
}

// release passes the block to the driver's queue; when there is no driver, the block is freed as
// msg goes out of scope.
void ProtocolHandler::forwardToDriver(MessagePtr msg)
{
    if (ClientDriver* driver = currentDriver())
        driver->driverTxPut(msg.release(), connectionId());
}

void ProtocolHandler::answerTransfer(MessagePtr msg)
{
    if (ClientDriver* driver = currentDriver())
        driver->finishTransferAnswer(msg.release(), connectionId());
}

// The server's record is given this connection's id and hello fields before it is posted, so the
// main thread can tell which connection the device belongs to.
void ProtocolHandler::handleDeviceInfoMsg(MessagePtr msg)
{
    DeviceEvent device;
    if (!ProtocolPayloads::readDeviceInfo(payloadOf(msg), payloadSize(msg), device)) {
        dropShort(msg, "device record");
        return;
    }
    const ServerHelloFields info = serverInfo();
    device.connectionId = connectionId();
    device.serverSerial = info.serverSerial;
    device.serverName = info.serverName;
    device.serverInterfaceName = info.interfaceName;
    device.connectionUUID = info.uuid;
    post(EVT_DEVICE_INFO, device);
}

// takeUnansweredBind runs on every readable answer and takes one off this address's count. A
// "wait" answer with nothing counted is dropped. Any status other than bound makes the driver
// forget the requested use. A "wait" posts only EVT_DEFER_USE, every other status posts
// EVT_BIND_ACK, and a bound answer is then also forwarded to the driver. Example: two sendBind
// calls for address 5 leave a count of 2, a "wait" and then a bound answer bring it to 0 and erase
// it, and a third "wait" for 5 is dropped.
void ProtocolHandler::handleBindAck(MessagePtr msg)
{
    int32_t status = 0;
    if (!ProtocolPayloads::readStatus(payloadOf(msg), payloadSize(msg), status)) {
        dropShort(msg, "bind answer");
        return;
    }
    const uint32_t address = MessageHeader::address(msg.get());
    const bool asked = takeUnansweredBind(address);
    // asked is taken before this check, so an unasked non-wait answer still goes through the steps
    // below.
    if (status == ProtocolPayloads::kBindStatusDefer && !asked) {
        if (peerLog.admit("(QProtocolHandler) \"wait\" answers to no bind of ours", wxLOG_Warning))
            zkLogWarning("Server %s answered \"wait\" for device %u, which this client did not ask for; dropped",
                         serverInfo().serverName, unsigned(address));
        return;
    }
    // Not bound now: a later answer for this device that nobody asks for again is refused.
    if (status != ProtocolPayloads::kBindStatusBound)
        if (ClientDriver* driver = currentDriver())
            driver->forgetRequestedUse(connectionId(), address);
    if (status == ProtocolPayloads::kBindStatusDefer) {
        QualifiedAddressPayload defer;
        defer.address = address;
        defer.connectionId = connectionId();
        post(EVT_DEFER_USE, defer);
        return;
    }
    BindAckEvent ack;
    ack.address = address;
    ack.connectionId = connectionId();
    ack.result = ProtocolPayloads::bindResultCode(status);
    post(EVT_BIND_ACK, ack);
    // Forwarded only after EVT_BIND_ACK is posted; msg is not read after the move.
    if (status == ProtocolPayloads::kBindStatusBound)
        forwardToDriver(std::move(msg));
}

// The driver sees only successful unbinds. A negative status is reported to the main thread and
// the message is freed here, while success is forwarded first and then announced with the fields
// read beforehand.
void ProtocolHandler::handleUnbindAck(MessagePtr msg)
{
    int32_t status = 0;
    if (!ProtocolPayloads::readStatus(payloadOf(msg), payloadSize(msg), status)) {
        dropShort(msg, "unbind answer");
        return;
    }
    UnbindAckEvent ack;
    ack.address = MessageHeader::address(msg.get());
    ack.connectionId = connectionId();
    ack.result = status;
    if (status < 0) {
        // The box is a log line on this console.
        const wxString text = "There was an error unsharing this device";
        if (peerLog.admit(text, wxLOG_Message))
            post(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, MessageBoxEvent::kStyleError));
        post(EVT_UNBIND_ANSWER, ack);  // a refusal reaches only a command that waits for it
        return;
    }
    forwardToDriver(std::move(msg));  // not read after this
    post(EVT_UNBIND_ACK, ack);
    post(EVT_UNBIND_ANSWER, ack);
}

// Notices and server messages share one limiter, so together they get kPerSecond a second.
// Example: 25 texts in one second means 20 are shown and 5 are counted; the first text a second or
// more after that window began is shown and logs that 5 were not shown.
bool ProtocolHandler::admitText()
{
    const NoticeLimiter::Decision d = textLimiter.admit(NoticeLimiter::Clock::now());
    if (d.droppedBefore)
        zkLogMessage("Connection %d: %u server texts not shown (more than %u a second)", int(connectionId()),
                     unsigned(d.droppedBefore), unsigned(NoticeLimiter::kPerSecond));
    return d.show;
}

// Counted against the limit before its payload is read. With no transport, the host is empty and
// the port is 0.
void ProtocolHandler::handleServerNotice(MessagePtr msg)
{
    if (!admitText())
        return;
    const wxString text = translate(ProtocolPayloads::readNoticeText(payloadOf(msg), payloadSize(msg)));
    Transport* t = connection->transport;
    const wxString box = wxString::Format("%s (%s:%d)", text, t ? t->host : wxString(), t ? t->port : 0);
    post(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(box, MessageBoxEvent::kStyleInformation));
}

// A text too short to read still uses up one of the second's kPerSecond, because admitText comes
// first.
void ProtocolHandler::handleServerMessage(MessagePtr msg)
{
    if (!admitText())
        return;
    wxString text;
    if (!ProtocolPayloads::readServerMessageText(payloadOf(msg), payloadSize(msg), text)) {
        dropShort(msg, "server text");
        return;
    }
    post(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, MessageBoxEvent::kStyleInformation));
}

void ProtocolHandler::handleServerConfigChangedMsg(MessagePtr msg)
{
    ServerConfigChangedEvent change;
    if (!ProtocolPayloads::readServerConfigChanged(payloadOf(msg), payloadSize(msg), change)) {
        dropShort(msg, "configuration change");
        return;
    }
    change.connectionId = connectionId();
    post(EVT_SERVER_CONFIG_CHANGED, change);
}

// Runs on the receive thread. expandIsoCompact may replace the block, so the pointer is released
// and raw is adopted again whether or not the expansion worked; on failure, msg frees whatever raw
// then holds.
void ProtocolHandler::handleIsoTransferAckCompact(MessagePtr msg)
{
    std::string why;
    uint8_t* raw = msg.release();  // the expansion may move the message
    const bool expanded = ProtocolPayloads::expandIsoCompact(raw, why);
    msg.reset(raw);
    if (!expanded) {
        if (peerLog.admit("(QProtocolHandler) compact isochronous answers dropped", wxLOG_Error))
            zkLogError("(QProtocolHandler) compact isochronous answer for device %u dropped: %s",
                       unsigned(MessageHeader::address(msg.get())), wxString(why));
        return;
    }
    answerTransfer(std::move(msg));
}

// Runs on the receive thread. The answer is rewritten in place only when it is a configuration
// descriptor answer, the server lacks UASP and handleDeviceInfo has recorded the device. One log
// admission is tried for each part rewritten, and the transfer is completed in every case.
void ProtocolHandler::handleCtrlTransferAck(MessagePtr msg)
{
    uint8_t* p = MessageHeader::payload(msg.get());
    const size_t size = payloadSize(msg);
    const uint32_t address = MessageHeader::address(msg.get());
    if (ProtocolPayloads::isConfigDescriptorAnswer(p, size) && !serverInfo().serverSupportsUasp &&
        isUasDevice(address)) {
        const int changed = ProtocolPayloads::rewriteUasInConfigAnswer(p, size);
        for (int i = 0; i < changed; ++i)
            if (peerLog.admit("Skipping UASP because server doesnt support it", wxLOG_Message))
                zkLogMessage("Skipping UASP for device %u because server doesnt support it", unsigned(address));
    }
    answerTransfer(std::move(msg));
}

// Only logged; nothing is posted to the main thread.
void ProtocolHandler::handlePowerPortAck(MessagePtr msg)
{
    int32_t result = 0;
    if (!ProtocolPayloads::readStatus(payloadOf(msg), payloadSize(msg), result)) {
        dropShort(msg, "port power answer");
        return;
    }
    if (peerLog.admit("Change port power returned", wxLOG_Message))
        zkLogMessage("Change port power returned %d", int(result));
}

// An unreadable answer is dropped, so the main thread gets no EVT_GET_TIME_IN_USE_ACK for it.
void ProtocolHandler::handleGetTimeInUseAck(MessagePtr msg)
{
    GetTimeInUseAckPayload ack;
    if (!ProtocolPayloads::readTimeInUse(payloadOf(msg), payloadSize(msg), ack.timeInUse)) {
        dropShort(msg, "time-in-use answer");
        return;
    }
    ack.address = MessageHeader::address(msg.get());
    ack.connectionId = connectionId();
    post(EVT_GET_TIME_IN_USE_ACK, ack);
}

// Only the header's address is used; the payload is not read.
void ProtocolHandler::handleRequestUseDevice(MessagePtr msg)
{
    QualifiedAddressPayload use;
    use.address = MessageHeader::address(msg.get());
    use.connectionId = connectionId();
    post(EVT_USE_DEVICE, use);
}

// The payload goes to the main thread unparsed, together with this connection's id and server
// name.
void ProtocolHandler::handleStartServerAdminAck(MessagePtr msg)
{
    StartServerAdminPayload ack;
    ack.setData(payloadOf(msg), int32_t(payloadSize(msg)));
    ack.connectionId = connectionId();
    ack.serverName = serverInfo().serverName;
    post(EVT_START_SERVER_ADMIN_ACK, ack);
}

void ProtocolHandler::handleRemoteExecResponse(MessagePtr msg)
{
    RemoteExecResponse response;
    response.setData(payloadOf(msg), int32_t(payloadSize(msg)));
    post(EVT_REMOTE_EXEC_RESPONSE, response);
}

// The whole payload, from offset 0, is read as one text.
void ProtocolHandler::handleListReverseClientsAck(MessagePtr msg)
{
    ListReverseClientsAckPayload ack;
    ack.serverSerial = serverInfo().serverSerial;
    ack.clients = ProtocolPayloads::readText(payloadOf(msg), payloadSize(msg), 0, payloadSize(msg));
    post(EVT_LIST_REVERSE_CLIENTS_ACK, ack);
}

// Posted as a plain string event rather than as a record.
void ProtocolHandler::handleRequest78Ack(MessagePtr msg)
{
    const wxString text = ProtocolPayloads::readText(payloadOf(msg), payloadSize(msg), 0, payloadSize(msg));
    postText(EVT_REQUEST_78_ACK, text);
}

// ---- request handlers (main thread) ----------------------------------------------------

bool ProtocolHandler::isMine(uint16_t recordConnectionId) const
{
    return recordConnectionId == connectionId();
}

bool ProtocolHandler::isMySerial(const wxString& serial) const
{
    return serial == serverInfo().serverSerial;
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& ev)
{
    // Skip lets the event go on to every other bound handler, one for each connection, and each
    // checks the id itself, so only the matching connection sends.
    ev.Skip();
    QualifiedAddressPayload r;
    if (EventBus::payload(ev, r) && isMine(r.connectionId))
        sendBind(r.address, ProtocolPayloads::buildFixedRequest(MSG_BIND, r.address, 0));
}

// A null build is not counted, so no answer is expected for it; the count is raised before send so
// that an answer cannot arrive first.
void ProtocolHandler::sendBind(uint32_t address, uint8_t* msg)
{
    if (!msg)
        return;
    {
        // Counted before it goes out, so the answer always finds it.
        wxMutexLocker lock(bindsMutex);
        ++bindsUnanswered[address];
    }
    send(msg);
}

// Returns whether a bind for address was outstanding, taking one off its count and erasing the
// entry at zero.
bool ProtocolHandler::takeUnansweredBind(uint32_t address)
{
    wxMutexLocker lock(bindsMutex);
    auto it = bindsUnanswered.find(address);
    if (it == bindsUnanswered.end())
        return false;
    if (--it->second == 0)
        bindsUnanswered.erase(it);
    return true;
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& ev)
{
    ev.Skip();
    QualifiedAddressPayload r;
    if (!EventBus::payload(ev, r) || !isMine(r.connectionId))
        return;
    // prepareStopUsingDevice runs even when the unbind message cannot be built.
    if (ClientDriver* driver = currentDriver())
        driver->prepareStopUsingDevice(r.address, r.connectionId);
    send(ProtocolPayloads::buildFixedRequest(MSG_UNBIND, r.address, 0));
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& ev)
{
    ev.Skip();
    RenameServerPayload r;
    // Matched by server serial rather than connection id.
    if (EventBus::payload(ev, r) && isMySerial(r.serverSerial))
        send(ProtocolPayloads::buildTextRequest(MSG_RENAME_SERVER, r.serverName, false));
}

void ProtocolHandler::handleRenameServerByHostPort(wxThreadEvent& ev)
{
    ev.Skip();
    RenameServerByHostnamePortEvent r;
    Transport* t = connection->transport;
    // The port must match first. When the server's hello gave a hostname, the requested host may
    // be that hostname or the peer's address string; otherwise it must equal the host this
    // transport connected to.
    if (!t || !EventBus::payload(ev, r) || r.port != t->port)
        return;
    bool match;
    const wxString hostname = serverInfo().hostname;
    if (!hostname.empty())
        match = r.host == hostname || r.host == t->getPeerAddressString();
    else
        match = r.host == t->host;
    if (match)
        send(ProtocolPayloads::buildTextRequest(MSG_RENAME_SERVER, r.serverName, false));
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& ev)
{
    ev.Skip();
    SetDeviceNicknamePayload r;
    if (EventBus::payload(ev, r) && isMine(r.connectionId))
        send(ProtocolPayloads::buildNicknameRequest(r));
}

void ProtocolHandler::handleSendCustomEvent(wxThreadEvent& ev)
{
    ev.Skip();
    AddressConnIdStringPayload r;
    if (EventBus::payload(ev, r) && isMine(r.connectionId))
        send(ProtocolPayloads::buildTextRequest(MSG_CUSTOM_EVENT, r.string, true));
}

void ProtocolHandler::handlePortPower(wxThreadEvent& ev)
{
    ev.Skip();
    PortPowerControlPayload r;
    if (EventBus::payload(ev, r) && isMine(r.connectionId))
        send(ProtocolPayloads::buildFixedRequest(MSG_PORT_POWER, r.address, r.powerOn));
}

void ProtocolHandler::handleStartServerAdmin(wxThreadEvent& ev)
{
    ev.Skip();
    // The event's int carries the connection id it is meant for.
    if (ev.GetInt() == int(connectionId()))
        send(ProtocolPayloads::buildFixedRequest(MSG_START_SERVER_ADMIN, 0, 0));
}

namespace {
// Raw request bytes, refused when the record's length does not match its buffer.
uint8_t* buildFromEncryptedRequest(uint8_t type, const EncryptedRequest& r)
{
    // Only the first length bytes are sent. For example, length 10 with 8 bytes of data is refused
    // and logged, and so is any negative length.
    if (r.length < 0 || size_t(r.length) > r.data.size()) {
        zkLogError("(QProtocolHandler) request of %d bytes carries %u; not sent", int(r.length),
                   unsigned(r.data.size()));
        return nullptr;
    }
    return ProtocolPayloads::buildRawRequest(type, r.data.get(), size_t(r.length));
}
}  // namespace

void ProtocolHandler::handleRemoteExec(wxThreadEvent& ev)
{
    ev.Skip();
    EncryptedRequest r;
    // Compared as int32_t, because the record's id field is signed.
    if (EventBus::payload(ev, r) && r.connectionId == int32_t(connectionId()))
        send(buildFromEncryptedRequest(MSG_REMOTE_EXEC, r));
}

void ProtocolHandler::handleEncryptedRequest(wxThreadEvent& ev)
{
    ev.Skip();
    EncryptedRequest r;
    if (EventBus::payload(ev, r) && r.connectionId == int32_t(connectionId()))
        send(buildFromEncryptedRequest(MSG_ENCRYPTED_REQUEST, r));
}

void ProtocolHandler::handlePerformIgnoreDevice(wxThreadEvent& ev)
{
    ev.Skip();
    IgnoreDevicePayload r;
    if (!EventBus::payload(ev, r) || !isMine(r.connectionId))
        return;
    const ServerHelloFields info = serverInfo();
    const uint8_t major = info.serverMajor, minor = info.serverMinor, rev = info.serverRevision;
    // Checked against the version in the server's hello. An older server gets no request, and the
    // box is posted straight on the bus, not through eventWindow.
    if (!ProtocolPayloads::serverSupportsIgnore(major, minor, rev)) {
        const wxString text = wxString::Format(
            "Only supported with server version 2.4.3 or later.\n\nThis server is version %u.%u.%u", unsigned(major),
            unsigned(minor), unsigned(rev));
        EventBus::postPayload(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, MessageBoxEvent::kStyleError));
        return;
    }
    send(ProtocolPayloads::buildIgnoreDeviceRequest(r));
}

// Shared by add and remove; matched by server serial.
void ProtocolHandler::sendReverseClientRequest(bool add, const wxThreadEvent& ev)
{
    ReversePayload r;
    if (EventBus::payload(ev, r) && isMySerial(r.serverSerial))
        send(ProtocolPayloads::buildReverseClientRequest(add, r.clientHost, r.clientPort));
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& ev)
{
    ev.Skip();
    sendReverseClientRequest(true, ev);
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& ev)
{
    ev.Skip();
    sendReverseClientRequest(false, ev);
}

void ProtocolHandler::handleRequest80(wxThreadEvent& ev)
{
    ev.Skip();
    AddressConnIdStringPayload r;
    if (EventBus::payload(ev, r) && isMine(r.connectionId)) {
        // Skip(false) stops the event at the connection it names, where most request handlers here
        // let it pass on.
        ev.Skip(false);
        send(ProtocolPayloads::buildTextRequest(MSG_REQUEST_80, r.string, true));
    }
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& ev)
{
    ev.Skip();
    StringPayload r;
    if (EventBus::payload(ev, r) && isMySerial(r.string)) {
        ev.Skip(false);
        send(ProtocolPayloads::buildFixedRequest(MSG_LIST_REVERSE_CLIENTS, 0, 0));
    }
}

void ProtocolHandler::handleRequest78(wxThreadEvent& ev)
{
    ev.Skip();
    AddressConnIdStringPayload r;
    if (EventBus::payload(ev, r) && isMine(r.connectionId)) {
        ev.Skip(false);
        send(ProtocolPayloads::buildFixedRequest(MSG_REQUEST_78, 0, 0));
    }
}

void ProtocolHandler::handleGetTimeInUse(wxThreadEvent& ev)
{
    ev.Skip();
    AddressConnIdStringPayload r;
    if (EventBus::payload(ev, r) && isMine(r.connectionId)) {
        ev.Skip(false);
        send(ProtocolPayloads::buildFixedRequest(MSG_GET_TIME_IN_USE, r.address, 0));
    }
}

void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& ev)
{
    ev.Skip();
    AddressConnIdStringPayload r;
    if (EventBus::payload(ev, r) && isMine(r.connectionId)) {
        ev.Skip(false);
        // Whoever posted it (a USE, a saved password, the EVT command), the answer is ours.
        if (ClientDriver* driver = currentDriver())
            driver->registerRequestedUse(r.connectionId, r.address);
        // The driver registers the use before the bind is counted and sent.
        sendBind(r.address, ProtocolPayloads::buildPasswordBindRequest(r.address, r.string));
    }
}

void ProtocolHandler::handleToggleWaypost(wxThreadEvent& ev)
{
    ev.Skip();
    ToggleWaypostPayload r;
    if (EventBus::payload(ev, r) && isMySerial(r.serverSerial))
        send(ProtocolPayloads::buildFixedRequest(MSG_TOGGLE_WAYPOST, 0, r.on ? 1 : 0));
}

// Keeps uasDevices for handleCtrlTransferAck. Only a device with exactly one configuration and
// first interface class 8 is tracked: it is added while present and erased when the event marks it
// removed. This runs on the main thread while the receive thread reads the set, so uasMutex guards
// both.
void ProtocolHandler::handleDeviceInfo(wxThreadEvent& ev)
{
    ev.Skip();
    DeviceEvent d;
    if (!EventBus::payload(ev, d) || !isMine(d.connectionId))
        return;
    if (d.numConfigurations != 1 || d.firstInterfaceClass != 8)
        return;
    wxMutexLocker lock(uasMutex);
    if (!d.isRemoved())
        uasDevices.insert(d.address);
    else
        uasDevices.erase(d.address);
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& ev)
{
    ev.Skip();
    QualifiedAddressPayload r;
    // Claim and release differ only in message type; both name the device by its address.
    if (EventBus::payload(ev, r) && isMine(r.connectionId))
        send(ProtocolPayloads::buildFixedRequest(MSG_CLAIM_PORT, r.address, 0));
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& ev)
{
    ev.Skip();
    QualifiedAddressPayload r;
    if (EventBus::payload(ev, r) && isMine(r.connectionId))
        send(ProtocolPayloads::buildFixedRequest(MSG_RELEASE_PORT, r.address, 0));
}

// Called from handleCtrlTransferAck on the receive thread.
bool ProtocolHandler::isUasDevice(uint32_t address)
{
    wxMutexLocker lock(uasMutex);
    return uasDevices.count(address) != 0;
}
