// IPCServer: the command channel's server side, independent of its transports: the
// rendezvous that carries a request to the main thread (processRequest), the waiters
// for confirmations (listenFors), and the command interpreter (handleIPCRequest, which
// runs the row of `commands` that names the request's command).
//
// Threads: processRequest runs on the transports' server threads; the handlers, the
// interpreter and everything it calls run on the main thread. `listenForMutex` guards
// `listenFors`; lock order: LocalApplication::dataMutex, then
// listenForMutex, then a ListenFor's mutex. The server thread releases a waiter's mutex
// before it takes listenForMutex. `stopRequested` is written once by stop (main thread).
#pragma once

#include "control/AddressForms.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

class LocalApplication;
class ListenFor;
class SyncClass;
class CommandText;

class IPCServer : public wxObject {
public:
    explicit IPCServer(LocalApplication* app);
    ~IPCServer() override;

    // False, with `error` saying what is wrong, when the channel cannot be had.
    virtual bool start(wxString& error) = 0;
    // Unbinds the handlers. Transports also end their threads.
    virtual void stop();
    virtual void connectionThreadRoutine() = 0;

    // Server thread: hands `request` to the main thread and returns the reply, after the
    // confirmation when the command registered a waiter. Returns "" without waiting
    // further once stop has begun (the handlers are unbound then; nobody would answer).
    wxString processRequest(const wxString& request);

    // Main thread: registers a new waiter for the device (`kind` ListenFor::InUse,
    // NotInUse or ServerAnswer) and returns it; the server thread that waits on it
    // deletes it.
    ListenFor* addListenFor(uint32_t address, uint16_t connectionId, uint32_t kind);
    // Main thread, LIST REVERSE: registers a waiter for `serial`, stores it in `place`,
    // posts the request and returns the empty reply.
    wxString listReverseClients(const wxString& serial, ListenFor*& place);

    void handleDeviceInfo(wxThreadEvent& ev);
    // Main thread: completes the STOP USING waiters of a device that its server no longer
    // lists, for which no record will come.
    void confirmNotInUse(uint32_t address, uint16_t connectionId);
    // EVT_UNBIND_ANSWER: completes the ServerAnswer waiters of the device with the reply
    // that the server's status gives.
    void handleUnbindAnswer(wxThreadEvent& ev);
    // EVT_ATTACH_RESULT: a USE whose device the bridge could not attach (or that no bridge
    // could start for) answers FAILED; one whose record came first is confirmed once the
    // bridge serves the device.
    void handleAttachResult(wxThreadEvent& ev);
    // Main thread: whether the bridge (when there is one) serves a device bound here.
    bool deviceServed(uint32_t address, uint16_t connectionId);
    void handleListReverseClientsAck(wxThreadEvent& ev);
    void handleIPCRequest(wxThreadEvent& ev);

    // The interpreter: executes one request and returns its reply; a waiter it registers
    // goes into `sync.listenFor`. Does not complete `sync`.
    wxString executeRequest(const wxString& request, SyncClass& sync);

    // How a command takes its arguments before its handler runs. Fields past those a
    // command uses are ignored in every kind.
    enum class Args {
        None,          // takes none
        Text,          // reads the request's fields or the text after a comma as written
        Address,       // field 2 is a device address; "ERROR: Invalid address" when it does not parse
        AddressLower,  // the same with the reply "ERROR: invalid address"
    };
    // One request on its way to its handler.
    struct Request {
        IPCServer& server;
        LocalApplication& app;
        const CommandText& text;
        SyncClass& sync;  // a handler that waits for a confirmation puts its waiter here
        uint32_t address = 0;  // with Args::Address and Args::AddressLower
        uint16_t connectionId = 0;
    };
    // A command's HELP entry. `description` holds "%s" where `isOn` is given: "off" when
    // the setting it reads is on, "on" when it is off. A null `description` is a command
    // HELP does not list.
    struct HelpLine {
        HelpLine(const char* description, const char* form, bool (*isOn)(LocalApplication&) = nullptr)
            : description(description), form(form), isOn(isOn)
        {
        }
        const char* description;
        const char* form;
        bool (*isOn)(LocalApplication&);
    };
    // One command: dispatch compares `name` with the upper-cased command name, and HELP
    // prints the listed rows in the table's order.
    struct Command {
        const char* name;
        Args args;
        wxString (*handler)(Request&);
        HelpLine help;
    };
    static const std::vector<Command>& commands();

    wxString getHelpText();
    wxString getListText();
    wxString getDeviceInfoText(const wxString& text);
    wxString getServerInfoText(const wxString& name);
    // The EVT command: posts the record that `xml` describes; "OK" or the error reply.
    wxString handleEvtCommand(const wxString& xml);

    // Resolves a device address against the server table (under dataMutex).
    bool parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId);

    // The confirmation wait; tests shorten it.
    static long confirmationWaitMs;

    std::atomic<bool> stopRequested{false};
    bool isService = false;
    std::thread fifoThread;
    LocalApplication* application;
    wxMutex listenForMutex;
    std::vector<ListenFor*> listenFors;

protected:
    void unbindHandlers();

private:
    bool handlersBound = false;
};
