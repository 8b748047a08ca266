#include "connection/Connection.h"
#include "app/ThreadLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/ThreadStart.h"
#include "connection/ConnectionMessages.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolHandler.h"
#include "connection/ReceiveBudget.h"
#include "connection/Transport.h"
#include "connection/WorkBuffer.h"
#include "records/ConnectionEvent.h"
#include "records/ServerConfigChangedEvent.h"
#include "records/SetDebugLevelPayload.h"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <cstring>
#include <ctime>

const char* const Connection::kDownloadAddress = "README.md of zkcl";

namespace {
using Clock = std::chrono::steady_clock;
// While the close routine joins the receive thread it holds startMutex; a hello that
// arrives then must not wait for that mutex, so the receive thread polls for it.
const auto kStartLockPoll = std::chrono::milliseconds(5);
// The pause before a close that found no thread asks again.
const int kCloseRetryPauseMs = 250;
}

Connection::Connection(Transport* t, uint16_t id, const wxString& foundName, LocalApplication* app,
                       const ClientDriverSlot* driver)
    : transport(t), application(app), driverRef(driver), bus(app->app)
{
    connectionId = id;
    transport->setConnection(this);
    server.serverSerial = foundName;
    host = transport->host;
    port = transport->port;
    secure = transport->ssl;
    lastReceiveTime = Clock::now();
    pingInterval = application->getConfigInt("/Transport/PingInterval", 3);
    pingTimeout = application->getConfigInt("/Transport/PingTimeout", 10);

    bindHandlers(true);
    closeRetry.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { EventBus::postInt(EVT_CLOSE_CONNECTION, int(connectionId.load())); });

    if (transport->isClosed()) {
        std::string failure;
        if (!ThreadStart::start(connectThread, [this] { connectThreadRoutine(); }, &failure)) {
            error = true;
            zkLogError("Could not connect to %s:%d: no thread could be made (%s)", host, port, failure);
            EventBus::postInt(EVT_CLOSE_CONNECTION, id);
        }
    } else if (transport->setUpFailed()) {
        // Its line is out; a connection on the stream would only add failures of its own.
        error = true;
        EventBus::postInt(EVT_CLOSE_CONNECTION, id);
    } else {
        wxMutexLocker lock(startMutex);
        onConnected();
    }
}

Connection::~Connection()
{
    closeRetry.Stop();
    bindHandlers(false);
    // Normally the close routine has run; a connection deleted without it is ended here.
    stopAll();
    // The handler's destructor unbinds its request handlers: on the main thread, and
    // only once its thread has been joined.
    delete protocolHandler;
    protocolHandler = nullptr;
    delete transport;
    for (uint8_t* m : sendQueue)
        MessageHeader::freeMessage(m);
    sendQueue.clear();
    for (uint8_t* m : outbox)
        MessageHeader::freeMessage(m);
    outbox.clear();
}

void Connection::sendEarly(uint8_t* msg)
{
    // Before the send thread the few messages of the login phase are written by their
    // own thread; post() leaves them to whoever holds the send lock.
    if (sendThreadStarted.load())
        queueMsg(msg);
    else
        post(msg);
}

void Connection::queueMsg(uint8_t* msg)
{
    wxMutexLocker lock(sendMutex);
    sendQueue.push_back(msg);
    sendCondition.Signal();
}

bool Connection::enterDirectSend()
{
    std::lock_guard<std::mutex> lock(outboxMutex);
    if (directSendClosed)
        return false;
    ++directSenders;
    return true;
}

void Connection::sendDirect(uint8_t* msg)
{
    post(msg);
    std::lock_guard<std::mutex> lock(outboxMutex);
    if (--directSenders == 0)
        directSendersGone.notify_all();
}

void Connection::post(uint8_t* msg)
{
    {
        std::lock_guard<std::mutex> lock(outboxMutex);
        outbox.push_back(msg);
    }
    flushOutbox();
}

void Connection::flushOutbox()
{
    for (;;) {
        std::unique_lock<std::mutex> writer(sendLock, std::try_to_lock);
        if (!writer.owns_lock())
            return; // its holder looks at the outbox again before it lets go
        {
            std::lock_guard<std::mutex> lock(outboxMutex);
            batch.swap(outbox);
        }
        if (batch.empty())
            return;
        if (!sendFailed && !transport->sendMsgs(batch.data(), batch.size(), sendBuffers)) {
            // Nothing more goes out on this stream; what comes is dropped here.
            sendFailed = true;
            sendEnded = true;
            requestClose(CloseReason::SendFailed);
        }
        for (uint8_t* m : batch)
            MessageHeader::freeMessage(m);
        batch.clear();
        writer.unlock();
        std::lock_guard<std::mutex> lock(outboxMutex);
        if (outbox.empty())
            return;
    }
}

ServerHelloFields Connection::serverFields()
{
    wxMutexLocker lock(infoMutex);
    return server;
}

ConnectionEvent Connection::makeConnectionEvent()
{
    ConnectionEvent ev;
    ServerHelloFields f;
    {
        wxMutexLocker lock(infoMutex);
        f = server;
        ev.connectedTime = connectedTime;
    }
    ev.serverName = f.serverName;
    ev.interfaceName = f.interfaceName;
    ev.hostname = f.hostname;
    ev.serverSerial = f.serverSerial;
    ev.serverMajor = f.serverMajor;
    ev.serverMinor = f.serverMinor;
    ev.serverRevision = f.serverRevision;
    ev.remoteAdmin = f.remoteAdmin;
    ev.uuid = f.uuid;
    ev.waypostAvailable = f.waypostAvailable;
    ev.waypostEnabled = f.waypostEnabled;
    ev.waypostId = f.waypostId;
    ev.waypostPin = f.waypostPin;
    ev.waypostAuthorized = f.waypostAuthorized;
    ev.host = transport->host;
    ev.port = transport->port;
    ev.secure = transport->ssl;
    ev.error = error.load();
    ev.connectionId = connectionId.load();
    ev.state = state.load();
    memcpy(ev.transportId.data(), transport->transportId, 16);
    return ev;
}

void Connection::postConnectionEvent()
{
    EventBus::postPayload(EVT_CONNECTION_STATE, makeConnectionEvent());
}

// ---- connect and start -------------------------------------------------------------

void Connection::connectThreadRoutine()
{
    wxMutexLocker lock(startMutex);
    state = ConnectionEvent::StateConnecting;
    postConnectionEvent();
    const wxString failure = transport->connect();
    // A close that began meanwhile has woken the connect; it finishes the connection.
    if (closeRequested.load())
        return;
    if (!failure.empty())
        closeOnConnectError(failure);
    else
        onConnected();
}

void Connection::closeOnConnectError(const wxString& text)
{
    error = true;
    zkLogGeneric(transport->connectFailureLevel(), "%s", text);
    const uint16_t id = connectionId.load();
    // Without a thread to wait in, the close comes at once.
    if (!ThreadStart::startDetached([id] { delayedCloseThreadRoutine(id); }))
        EventBus::postInt(EVT_CLOSE_CONNECTION, id);
}

void Connection::delayedCloseThreadRoutine(uint16_t id)
{
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EventBus::postInt(EVT_CLOSE_CONNECTION, id);
}

void Connection::onConnected()
{
    {
        wxMutexLocker lock(infoMutex);
        connectedTime = wxGetLocalTime();
    }
    state = ConnectionEvent::StateConnected;
    postConnectionEvent();
    // Until the hello a server costs two threads: the receive thread sends the login
    // itself, the send thread starts with the hello (sendEarly). A thread that cannot be
    // made fails this connection only: the close joins the threads already made, and
    // the lost line gives the reason.
    if (!ThreadStart::start(receiveThread, [this] { loginThenReceive(); }))
        requestClose(CloseReason::NoThread);
}

void Connection::loginThenReceive()
{
    post(ConnectionMessages::buildLogin(ConnectionMessages::loginUserText(), ConnectionMessages::loginMachineText()));
    // Made here, after the login is out, so that no ping goes before it. The close
    // joins this thread before it looks at the ping thread.
    if (!ThreadStart::start(pingThread, [this] { serverPingThreadRoutine(); }))
        requestClose(CloseReason::NoThread);
    receiveThreadRoutine();
}

// ---- the three working threads -------------------------------------------------------

void Connection::sendThreadRoutine()
{
    for (;;) {
        uint8_t* entry = nullptr;
        {
            wxMutexLocker lock(sendMutex);
            while (sendQueue.empty())
                sendCondition.Wait();
            entry = sendQueue.front();
            sendQueue.pop_front();
        }
        if (!entry)
            break;
        post(entry);
    }
    sendEnded = true;
}

void Connection::receiveThreadRoutine()
{
    for (;;) {
        if (stopReceive.load())
            break;
        uint8_t* m = transport->readMsg();
        if (!m)
            break;
        {
            wxMutexLocker lock(receiveTimeMutex);
            lastReceiveTime = Clock::now();
        }
        const uint8_t type = MessageHeader::type(m);
        if (type == MSG_TIME_REQUEST) {
            sendEarly(ConnectionMessages::buildTimeReply(uint32_t(time(nullptr))));
            MessageHeader::freeMessage(m);
        } else if (type == MSG_PONG) {
            MessageHeader::freeMessage(m);
        } else if (protocolHandler) {
            protocolHandler->takeFromConnection(m);
        } else if (type == MSG_SERVER_HELLO && !helloHandled) {
            handleHello(m);
            MessageHeader::freeMessage(m);
        } else {
            MessageHeader::freeMessage(m);
        }
    }
    receiveEnded = true;
    // A stream that ended without our close: the server is gone, close now rather than
    // at the ping time-out. (A peer's waiting place closed is a close of ours.)
    if (!stopReceive.load())
        requestClose(transport->waitingClosed()                                  ? CloseReason::ClosedHere
                     : transport->readEnded() == Transport::ReadEnd::Failed ? CloseReason::ReadError
                                                                            : CloseReason::ServerClosed);
}

void Connection::requestClose(CloseReason reason)
{
    int none = int(CloseReason::None);
    closeReason.compare_exchange_strong(none, int(reason));
    EventBus::postInt(EVT_CLOSE_CONNECTION, connectionId.load());
}

const char* Connection::closeReasonText(CloseReason reason)
{
    switch (reason) {
    case CloseReason::ServerClosed:
        return "closed by the server";
    case CloseReason::PingTimeout:
        return "ping time-out";
    case CloseReason::ReadError:
        return "read error";
    case CloseReason::SendFailed:
        return "send error";
    case CloseReason::NoThread:
        return "no thread could be made";
    case CloseReason::None:
    case CloseReason::ClosedHere:
        break;
    }
    return "closed by us";
}

void Connection::handleHello(uint8_t* hello)
{
    while (startMutex.TryLock() != wxMUTEX_NO_ERROR) {
        if (stopReceive.load())
            return;  // the close routine holds the lock and waits for this thread
        std::this_thread::sleep_for(kStartLockPoll);
    }
    if (stopReceive.load()) {
        startMutex.Unlock();
        return;
    }
    bindToProtocolHandler(hello);
    if (protocolHandler) {
        // Logged in: from now on the queue has its own sender.
        if (ThreadStart::start(sendThread, [this] { sendThreadRoutine(); }))
            sendThreadStarted = true;
        else
            requestClose(CloseReason::NoThread);
    }
    helloHandled = true;
    // Only a server with a handler is sent anything large; a refused hello keeps the
    // bound of a peer that has not logged in (every later message is dropped unread).
    if (protocolHandler)
        loggedIn.store(true, std::memory_order_release);
    state = ConnectionEvent::StateHelloHandled;
    postConnectionEvent();
    startMutex.Unlock();
}

void Connection::bindToProtocolHandler(const uint8_t* hello)
{
    ServerHelloFields f = serverFields();
    int version = -1;
    switch (ConnectionMessages::applyHello(hello, f, version)) {
    case ConnectionMessages::HelloResult::WrongVersion:
        if (transport->admitPeerLine("Hellos refused", wxLOG_Error))
            zkLogError("Protocol version %d is not handled. You need to upgrade your client AND server. Please "
                       "visit %s to download",
                       version, kDownloadAddress);
        return;
    case ConnectionMessages::HelloResult::TooShort:
        // Reading the fixed part of a shorter hello would run past the message.
        if (transport->admitPeerLine("Hellos refused", wxLOG_Error))
            zkLogError("Server hello of %u bytes is shorter than its fixed part of %u bytes, refused",
                       unsigned(MessageHeader::length(hello)), unsigned(ConnectionMessages::kHelloFixedLength));
        return;
    case ConnectionMessages::HelloResult::Applied:
        break;
    }
    // It said its hello: no longer a silent peer whose place may be taken, however long
    // the main thread takes to make its handler.
    transport->waitingPlace.reset();
    if (transport->admitPeerLine("Servers connected", wxLOG_Message))
        zkLogMessage("Server %s connected at %s:%d (%s)", f.serverName.empty() ? f.serverSerial : f.serverName, host,
                     port, secure ? "TLS" : "plain");
    {
        wxMutexLocker lock(infoMutex);
        server = f;
    }
    wxMutexLocker lock(handlerMutex);
    handlerDecided = false;
    EventBus::postInt(EVT_CREATE_PROTOCOL_HANDLER, connectionId.load());
    while (!handlerDecided)
        handlerCondition.Wait();
}

void Connection::sleepPing(int seconds)
{
    std::unique_lock<std::mutex> lock(pingWakeMutex);
    for (int n = seconds; n > 0 && !stopPing.load(); --n)
        pingWake.wait_for(lock, std::chrono::seconds(1), [this] { return stopPing.load(); });
}

void Connection::serverPingThreadRoutine()
{
    // The interval counts as an 8-bit number of seconds; 0 would ping without pause.
    int interval = uint8_t(pingInterval);
    if (interval == 0)
        interval = 3;
    for (;;) {
        if (stopPing.load())
            return;
        sendEarly(ConnectionMessages::buildPing());
        sleepPing(interval);
        if (stopPing.load())
            return;
        // A burst of large frames is over: the heap gives its free pages back.
        ReceiveBudget::process().trimIfDue();
        long elapsed;
        {
            wxMutexLocker lock(receiveTimeMutex);
            // A receive side waiting for room in the budget leaves the peer's bytes
            // unread; that silence is not the peer's.
            if (receiveWaiting.load(std::memory_order_acquire))
                lastReceiveTime = Clock::now();
            using std::chrono::duration_cast;
            using std::chrono::seconds;
            elapsed = long(duration_cast<seconds>(Clock::now().time_since_epoch()).count() -
                           duration_cast<seconds>(lastReceiveTime.time_since_epoch()).count());
        }
        if (elapsed >= pingTimeout) {
            if (transport->admitPeerLine("Server ping time-outs", wxLOG_Message))
                zkLogMessage("Server ping timeout, shutting down connection %u...", unsigned(connectionId.load()));
            requestClose(CloseReason::PingTimeout);
            return;
        }
    }
}

// ---- close --------------------------------------------------------------------------

bool Connection::stopAll()
{
    closeRequested = true;
    transport->close();
    // Joined before taking startMutex: the connect thread holds it until it is done,
    // and close() has just cut its wait short.
    if (connectThread.joinable())
        connectThread.join();
    wxMutexLocker lock(startMutex);
    if (state.load() == ConnectionEvent::StateClosed)
        return false;
    stopReceive = true;
    // The receive thread may wait for room in the handler's queue, and the handler for
    // room on the bus, which a main thread in this call would never make.
    if (protocolHandler)
        protocolHandler->beginStop();
    if (receiveThread.joinable())
        receiveThread.join();
    {
        std::lock_guard<std::mutex> wake(pingWakeMutex);
        stopPing = true;
    }
    pingWake.notify_all();
    if (pingThread.joinable())
        pingThread.join();
    if (sendThread.joinable()) {
        queueMsg(nullptr);
        sendThread.join();
    }
    {
        // The stream is shut down, so a direct send blocked in a write has returned or
        // soon will; none may start now, and the descriptor outlives the last.
        std::unique_lock<std::mutex> lock(outboxMutex);
        directSendClosed = true;
        directSendersGone.wait(lock, [this] { return directSenders == 0; });
    }
    if (protocolHandler)
        protocolHandler->stop();
    // Both threads that used the descriptor are joined: only now may it be closed.
    transport->releaseDescriptor();
    transport->freeSSL();
    transport->releaseBuffers();
    state = ConnectionEvent::StateClosed;
    return true;
}

void Connection::closeThreadRoutine()
{
    // The closed state is the connection's last event: after it is posted the manager
    // may delete this object, so nothing here touches it afterwards.
    const int before = state.load();
    if (!stopAll())
        return;
    const CloseReason reason = CloseReason(closeReason.load());
    if (before != ConnectionEvent::StateConnected && before != ConnectionEvent::StateHelloHandled) {
        // Never connected: the connect's failure has been logged.
    } else if (transport->openedByPeer && !loggedIn.load(std::memory_order_acquire)) {
        // A peer without a login is no server. Its waiting place's close was logged by
        // the listener; any other end gets one line here.
        if (!transport->waitingClosed() && transport->admitPeerLine("Reverse peers gone", wxLOG_Message))
            zkLogMessage("Reverse peer %s:%d gone before its login (%s)", host, port,
                         reason == CloseReason::ServerClosed ? "closed by the peer" : closeReasonText(reason));
    } else if (transport->admitPeerLine("Servers lost", wxLOG_Message)) {
        wxMutexLocker lock(infoMutex);
        zkLogMessage("Server %s at %s:%d lost (%s)", server.serverName.empty() ? server.serverSerial : server.serverName,
                     host, port, closeReasonText(reason));
    }
    postConnectionEvent();
}

// ---- event handlers (main thread) ----------------------------------------------------

void Connection::bindHandlers(bool bind)
{
    static const EventBus::Binding<Connection> table[] = {
        {EVT_CLOSE_CONNECTION, &Connection::handleCloseConnection},
        {EVT_SERVER_CONFIG_CHANGED, &Connection::handleServerConfigChanged},
        {EVT_SET_SERVER_DEBUG_LEVEL, &Connection::handleSetServerDebugLevel},
        {EVT_CREATE_PROTOCOL_HANDLER, &Connection::handleCreateProtocolHandler},
    };
    EventBus::bindAll(bus, table, this, bind);
}

void Connection::handleCloseConnection(wxThreadEvent& ev)
{
    ev.Skip();
    const int id = ev.GetInt();
    if ((id != -1 && id != int(connectionId.load())) || closeStarted)
        return;
    closeStarted = true;
    // Whatever asked without a reason of its own (EXIT, a removed server, DISCONNECT).
    int none = int(CloseReason::None);
    closeReason.compare_exchange_strong(none, int(CloseReason::ClosedHere));
    if (!ThreadStart::startDetached([this] { closeThreadRoutine(); })) {
        // A connection that never got a thread of its own has nothing to wait for: it
        // closes here, so that it does not wait for threads that only closes would free.
        // (Both are set on this thread when no connect thread exists.)
        if (!connectThread.joinable() && !receiveThread.joinable()) {
            closeThreadRoutine();
            return;
        }
        // Else the main thread must not wait for this connection's threads: asked again
        // from the queue, after the events already waiting, and after a pause when
        // threads stay unavailable.
        closeStarted = false;
        if (closeThreadMisses++ == 0)
            EventBus::postInt(EVT_CLOSE_CONNECTION, int(connectionId.load()));
        else if (!closeRetry.IsRunning())
            closeRetry.StartOnce(kCloseRetryPauseMs);
    }
}

void Connection::handleServerConfigChanged(wxThreadEvent& ev)
{
    ev.Skip();
    ServerConfigChangedEvent change;
    if (!EventBus::payload(ev, change) || change.connectionId != connectionId.load())
        return;
    {
        wxMutexLocker lock(infoMutex);
        server.serverName = change.serverName;
        server.waypostAvailable = change.waypostAvailable;
        server.waypostEnabled = change.waypostEnabled;
        server.waypostId = change.waypostId;
        server.waypostAuthorized = change.waypostAuthorized;
    }
    postConnectionEvent();
}

void Connection::handleSetServerDebugLevel(wxThreadEvent& ev)
{
    // A closing connection would never send it; let the next one take it.
    if (closeStarted) {
        ev.Skip();
        return;
    }
    SetDebugLevelPayload request;
    if (!EventBus::payload(ev, request))
        return;
    if (uint8_t* m = ConnectionMessages::buildSetDebugLevel(request.level, request.startMarker))
        queueMsg(m);
}

void Connection::handleCreateProtocolHandler(wxThreadEvent& ev)
{
    if (ev.GetInt() != int(connectionId.load())) {
        ev.Skip();
        return;
    }
    wxMutexLocker lock(handlerMutex);
    // A connection already closing gets no handler: nothing could unbind it in time.
    if (!closeStarted) {
        ProtocolHandler* handler = new ProtocolHandler(this, application, driverRef);
        if (handler->start()) {
            protocolHandler = handler;
        } else {
            handler->stop();
            delete handler;
            requestClose(CloseReason::NoThread);
        }
    }
    handlerDecided = true;
    handlerCondition.Signal();
}
