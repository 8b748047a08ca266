// PLACEHOLDER for the connection's protocol handler, kept only so this branch builds and
// its tests run; the real one replaces this file pair at merge. Same signatures: created
// and started by Connection::handleCreateProtocolHandler on the main thread, stopped by
// the connection's close routine, deleted by the Connection on the main thread.
// This stand-in binds nothing, runs no thread and frees every message it is given.
#pragma once

#include <wx/object.h>

#include <cstdint>

class Connection;
class LocalApplication;
class ClientDriver;

class ProtocolHandler : public wxObject {
public:
    ProtocolHandler(Connection* connection, LocalApplication* app, ClientDriver** driverRef);
    ~ProtocolHandler() override;
    bool start();
    void stop();
    void rxPut(uint8_t* msg);

private:
    Connection* connection;
};
