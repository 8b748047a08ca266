// PLACEHOLDER Connection (the connection branch owns the real one): just enough of the
// link to one server for the protocol handler and its tests: connect, login, the hello
// rendezvous with EVT_CREATE_PROTOCOL_HANDLER, send and receive threads, close on
// EVT_CLOSE_CONNECTION (posting state 8). No ping thread, no time replies, no config
// change handling.
//
// Owns the transport, the send queue and the protocol handler. Threads: the connect,
// send, receive and close threads; handlers on the main thread. `sendMutex` guards
// `sendQueue`; `handlerMutex` guards `protocolHandler` during the rendezvous.
#pragma once

#include "connection/TransportOwner.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <array>
#include <cstdint>
#include <deque>
#include <thread>

class Transport;
class LocalApplication;
class ClientDriver;
class ProtocolHandler;

class Connection : public wxObject, public TransportOwner {
public:
    Connection(Transport* transport, uint16_t id, const wxString& foundName, LocalApplication* app,
               ClientDriver** driverRef);
    ~Connection() override;

    void queueMsg(uint8_t* msg);

    void handleCreateProtocolHandler(wxThreadEvent& ev);
    void handleCloseConnection(wxThreadEvent& ev);

    wxString serverName, serverSerial, interfaceName, hostname, host;
    int port = 0;
    bool secure = false;
    uint8_t serverMajor = 0, serverMinor = 0, serverRevision = 0;
    bool serverSupportsUasp = false;
    std::array<uint8_t, 16> uuid{};
    wxMutex infoMutex;  // the descriptive fields above while written or copied
    Transport* transport = nullptr;
    ProtocolHandler* protocolHandler = nullptr;

private:
    void connectThreadRoutine();
    void sendThreadRoutine();
    void receiveThreadRoutine();
    void closeThreadRoutine();
    void bindToProtocolHandler(const uint8_t* hello);
    void postState(int state);

    LocalApplication* app = nullptr;
    ClientDriver** driverRef = nullptr;
    wxMutex sendMutex;
    wxCondition sendCondition{sendMutex};
    std::deque<uint8_t*> sendQueue;
    wxMutex handlerMutex;
    wxCondition handlerCondition{handlerMutex};
    std::thread connectThread, sendThread, receiveThread, closeThread;
    bool closeStarted = false;
    bool bound = false;
};
