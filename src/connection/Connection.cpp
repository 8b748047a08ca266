// PLACEHOLDER: see Connection.h. The connection branch's Connection replaces this file.
#include "connection/Connection.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "connection/MessageHeader.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolHandler.h"
#include "connection/Transport.h"
#include "records/ConnectionEvent.h"

#include <wx/app.h>
#include <wx/log.h>

#include <cstring>
#include <ctime>

Connection::Connection(Transport* t, uint16_t id, const wxString& foundName, LocalApplication* application,
                       ClientDriver** driver)
    : serverSerial(foundName), transport(t), app(application), driverRef(driver)
{
    connectionId = id;
    host = t->host;
    port = t->port;
    secure = t->ssl;
    t->setConnection(this);
    if (wxAppConsole* a = wxAppConsole::GetInstance()) {
        a->Bind(wxEVT_THREAD, &Connection::handleCloseConnection, this, EVT_CLOSE_CONNECTION);
        a->Bind(wxEVT_THREAD, &Connection::handleCreateProtocolHandler, this, EVT_CREATE_PROTOCOL_HANDLER);
        bound = true;
    }
    connectThread = std::thread([this] { connectThreadRoutine(); });
}

Connection::~Connection()
{
    if (bound) {
        if (wxAppConsole* a = wxAppConsole::GetInstance()) {
            a->Unbind(wxEVT_THREAD, &Connection::handleCloseConnection, this, EVT_CLOSE_CONNECTION);
            a->Unbind(wxEVT_THREAD, &Connection::handleCreateProtocolHandler, this, EVT_CREATE_PROTOCOL_HANDLER);
        }
    }
    if (closeThread.joinable())
        closeThread.join();
    for (std::thread* th : {&connectThread, &sendThread, &receiveThread})
        if (th->joinable())
            th->join();
    delete protocolHandler;
    delete transport;
    for (uint8_t* m : sendQueue)
        MessageHeader::freeMessage(m);
}

void Connection::queueMsg(uint8_t* msg)
{
    wxMutexLocker lock(sendMutex);
    sendQueue.push_back(msg);
    sendCondition.Signal();
}

void Connection::postState(int state)
{
    ConnectionEvent e;
    e.connectionId = connectionId;
    e.state = state;
    e.host = host;
    e.port = port;
    e.serverSerial = serverSerial;
    e.serverName = serverName;
    e.uuid = uuid;
    EventBus::postPayload(EVT_CONNECTION_STATE, e);
}

void Connection::connectThreadRoutine()
{
    postState(4);
    const wxString err = transport->connect();
    if (!err.empty()) {
        wxLogMessage("%s", err);
        error = true;
        return;
    }
    postState(1);
    sendThread = std::thread([this] { sendThreadRoutine(); });
    receiveThread = std::thread([this] { receiveThreadRoutine(); });
    uint8_t* login = MessageHeader::allocate(MSG_LOGIN, 128);
    if (login) {
        memcpy(MessageHeader::payload(login), "placeholder", 11);
        memcpy(MessageHeader::payload(login) + 64, "localhost", 9);
        queueMsg(login);
    }
}

void Connection::sendThreadRoutine()
{
    WorkBuffer frame;
    for (;;) {
        uint8_t* m;
        {
            wxMutexLocker lock(sendMutex);
            while (sendQueue.empty())
                sendCondition.Wait();
            m = sendQueue.front();
            sendQueue.pop_front();
        }
        if (!m)
            break;
        if (!transport->sendMsg(m, frame)) {
            MessageHeader::freeMessage(m);
            break;
        }
    }
    sendEnded = true;
}

void Connection::receiveThreadRoutine()
{
    while (!stopReceive) {
        uint8_t* m = transport->readMsg();
        if (!m)
            break;
        const uint8_t type = MessageHeader::type(m);
        if (type == MSG_TIME_REQUEST) {
            MessageHeader::freeMessage(m);
            if (uint8_t* r = MessageHeader::allocate(MSG_TIME_REPLY, 4)) {
                WireBytes::putLe32(MessageHeader::payload(r), uint32_t(time(nullptr)));
                queueMsg(r);
            }
        } else if (type == MSG_PONG) {
            MessageHeader::freeMessage(m);
        } else if (protocolHandler) {
            protocolHandler->rxPut(m);
        } else if (type == MSG_SERVER_HELLO) {
            bindToProtocolHandler(m);
            MessageHeader::freeMessage(m);
            postState(3);
        } else {
            MessageHeader::freeMessage(m);
        }
    }
    receiveEnded = true;
}

void Connection::bindToProtocolHandler(const uint8_t* hello)
{
    const uint8_t* p = MessageHeader::payload(hello);
    const size_t n = MessageHeader::length(hello);
    if (n < 187 || p[0] != 8)
        return;
    auto text = [&](size_t off, size_t max) {
        size_t len = WireBytes::boundedTextLength(p, n, off, max);
        return wxString::FromUTF8(reinterpret_cast<const char*>(p + off), len);
    };
    {
    wxMutexLocker info(infoMutex);
    if (p[1])
        serverName = text(1, 128);
    serverSerial = text(129, 37);
    memcpy(uuid.data(), p + 168, 16);
    serverMajor = p[184];
    serverMinor = p[185];
    serverRevision = p[186];
    if (n > 443)
        hostname = text(188, 256);
    if (n > 699)
        interfaceName = text(444, 256);
    if (n > 723)
        serverSupportsUasp = p[723] != 0;
    }

    wxMutexLocker lock(handlerMutex);
    EventBus::postInt(EVT_CREATE_PROTOCOL_HANDLER, connectionId);
    while (!protocolHandler && !stopReceive)
        handlerCondition.WaitTimeout(50);
}

void Connection::handleCreateProtocolHandler(wxThreadEvent& ev)
{
    if (ev.GetInt() != int(connectionId)) {
        ev.Skip();
        return;
    }
    wxMutexLocker lock(handlerMutex);
    if (protocolHandler || closeStarted)
        return;
    ProtocolHandler* h = new ProtocolHandler(this, app, driverRef);
    h->start();
    protocolHandler = h;
    handlerCondition.Signal();
}

void Connection::handleCloseConnection(wxThreadEvent& ev)
{
    ev.Skip();
    if ((ev.GetInt() != -1 && ev.GetInt() != int(connectionId)) || closeStarted)
        return;
    closeStarted = true;
    {
        wxMutexLocker lock(handlerMutex);
        if (protocolHandler)
            protocolHandler->unbindHandlers();
    }
    closeThread = std::thread([this] { closeThreadRoutine(); });
}

void Connection::closeThreadRoutine()
{
    stopReceive = true;
    transport->close();
    queueMsg(nullptr);
    for (std::thread* th : {&connectThread, &sendThread, &receiveThread})
        if (th->joinable())
            th->join();
    if (protocolHandler)
        protocolHandler->stop();
    transport->releaseDescriptor();
    postState(8);
}
