#include "control/IPCServer.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/EventPayloadTable.h"
#include "app/LocalApplication.h"
#include "app/Utf8Text.h"
#include "control/CommandText.h"
#include "control/InfoReports.h"
#include "control/ListenFor.h"
#include "control/SyncClass.h"
#include "deviceuse/ConnectionState.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/AppExitRequestPayload.h"
#include "records/ClearAutoUsePayload.h"
#include "records/DeviceEvent.h"
#include "records/HostPortPayload.h"
#include "records/IPCRequestPayload.h"
#include "records/ListReverseClientsAckPayload.h"
#include "records/QualifiedAddressPayload.h"
#include "records/RenameServerByHostnamePortEvent.h"
#include "records/SerializablePayload.h"
#include "records/StringPayload.h"

#include <wx/app.h>

#include <wx/log.h>

#include <tinyxml2.h>

#include <algorithm>
#include <iterator>

long IPCServer::confirmationWaitMs = 3000;

namespace {
const char* const kDisplayTitle = "Harrowmere";
const char* const kVersion = "5.5.3";

// The only record classes the EVT command builds.
const char* const kEvtClasses[] = {
    "QualifiedAddressPayload", "StringPayload",          "IgnoreDevicePayload",
    "AddressConnIdStringPayload", "SetDeviceNicknamePayload", "ToggleAutoUsePayload",
    "RenameServerPayload",     "HostPortPayload",        "ReversePayload",
};

bool isTrueWord(const wxString& s)
{
    return s.CmpNoCase("TRUE") == 0 || s == "1";
}

const char* onOff(bool on)
{
    return on ? "on" : "off";
}
}  // namespace

namespace {
// The server's handlers in binding order; unbinding takes the same list.
const EventBus::Binding<IPCServer> kBindings[] = {
    {EVT_DEVICE_INFO, &IPCServer::handleDeviceInfo},
    {EVT_LIST_REVERSE_CLIENTS_ACK, &IPCServer::handleListReverseClientsAck},
    {EVT_IPC_REQUEST, &IPCServer::handleIPCRequest},
};
}  // namespace

IPCServer::IPCServer(LocalApplication* app) : isService(app->daemonMode), application(app)
{
    EventBus::bindAll(application->app, kBindings, this, true);
    handlersBound = true;
}

IPCServer::~IPCServer()
{
    unbindHandlers();
}

void IPCServer::unbindHandlers()
{
    if (!handlersBound)
        return;
    handlersBound = false;
    EventBus::bindAll(application->app, kBindings, this, false);
}

void IPCServer::stop()
{
    unbindHandlers();
}

// ---- rendezvous ------------------------------------------------------------------------

wxString IPCServer::processRequest(const wxString& request)
{
    SyncClass sync;
    wxString reply;
    {
        wxMutexLocker lock(sync.mutex);
        IPCRequestPayload payload;
        payload.sync = &sync;
        payload.request = request;
        if (stopRequested.load())
            return reply;
        EventBus::postPayload(EVT_IPC_REQUEST, payload);
        // Short waits so that a stop that began meanwhile (its handlers already unbound:
        // nobody will answer) does not leave this thread waiting forever.
        while (!sync.done) {
            if (stopRequested.load())
                return wxString();
            sync.condition.WaitTimeout(100);
        }
        reply = sync.reply;
    }
    ListenFor* waiter = sync.listenFor;
    if (!waiter)
        return reply;
    reply = waiter->wait(reply, confirmationWaitMs);
    {
        wxMutexLocker lock(listenForMutex);
        listenFors.erase(std::remove(listenFors.begin(), listenFors.end(), waiter), listenFors.end());
    }
    delete waiter;
    return reply;
}

ListenFor* IPCServer::addListenFor(uint32_t address, uint16_t connectionId, uint32_t kind)
{
    ListenFor* waiter = new ListenFor(address, connectionId, kind);
    wxMutexLocker lock(listenForMutex);
    listenFors.push_back(waiter);
    return waiter;
}

wxString IPCServer::listReverseClients(const wxString& serial, ListenFor*& place)
{
    StringPayload request;
    request.string = serial;
    ListenFor* waiter = new ListenFor(0, 0, ListenFor::InUse);
    waiter->key = serial;
    waiter->useResult = true;
    {
        wxMutexLocker lock(listenForMutex);
        listenFors.push_back(waiter);
    }
    place = waiter;
    EventBus::postPayload(EVT_LIST_REVERSE_CLIENTS, request);
    return wxString();
}

void IPCServer::handleDeviceInfo(wxThreadEvent& ev)
{
    ev.Skip();
    DeviceEvent device;
    if (!EventBus::payload(ev, device))
        return;
    wxMutexLocker lock(listenForMutex);
    for (ListenFor* w : listenFors) {
        if (w->address != device.address || w->connectionId != device.connectionId || w->useResult)
            continue;
        bool confirmed = device.isInUse() ? (w->kind == ListenFor::InUse && device.isInUseByThisClient())
                                          : w->kind == ListenFor::NotInUse;
        if (confirmed)
            w->complete();
    }
}

void IPCServer::confirmNotInUse(uint32_t address, uint16_t connectionId)
{
    wxMutexLocker lock(listenForMutex);
    for (ListenFor* w : listenFors)
        if (w->address == address && w->connectionId == connectionId && !w->useResult &&
            w->kind == ListenFor::NotInUse)
            w->complete();
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& ev)
{
    ev.Skip();
    ListReverseClientsAckPayload ack;
    if (!EventBus::payload(ev, ack))
        return;
    wxMutexLocker lock(listenForMutex);
    for (ListenFor* w : listenFors)
        if (w->useResult && w->key == ack.serverSerial)
            w->complete(&ack.clients);
}

// ---- interpreter -----------------------------------------------------------------------

void IPCServer::handleIPCRequest(wxThreadEvent& ev)
{
    IPCRequestPayload payload;
    if (!EventBus::payload(ev, payload) || !payload.sync)
        return;
    wxString reply = executeRequest(payload.request, *payload.sync);
    payload.sync->complete(reply);
}

bool IPCServer::parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId)
{
    std::vector<AddressForms::ServerName> servers;
    if (text.find('.') != wxString::npos) {
        wxMutexLocker lock(application->dataMutex);
        for (const auto& entry : application->connectionStates)
            if (entry.second && entry.second->connectionEvent)
                servers.push_back({entry.second->connectionEvent->connectionId,
                                   entry.second->connectionEvent->hostname});
    }
    return AddressForms::parseAddress(text, servers, address, connectionId);
}

wxString IPCServer::setStateReply(const CommandText& c, const char* key, int toggleEvent)
{
    // The word a toggle would lead to; post the toggle only when it is the one asked for.
    wxString toggledTo = application->getConfigBool(key, false) ? "OFF" : "ON";
    wxString asked = c.name.AfterLast(' ');
    if (asked.CmpNoCase(toggledTo) == 0)
        EventBus::post(toggleEvent);
    return "OK";
}

void IPCServer::postManualHub(const wxString& entry, bool add)
{
    wxString text = AddressForms::trimmed(entry);
    if (AddressForms::isWaypostAddress(text)) {
        StringPayload p;
        p.string = text;
        EventBus::postPayload(add ? EVT_MANUAL_HUB_ADD_WAYPOST : EVT_MANUAL_HUB_REMOVE_WAYPOST, p);
        return;
    }
    HostPortPayload p;
    AddressForms::parseHostPort(text, p.host, p.port);
    EventBus::postPayload(add ? EVT_MANUAL_HUB_ADD : EVT_MANUAL_HUB_REMOVE, p);
}

wxString IPCServer::executeRequest(const wxString& request, SyncClass& sync)
{
    const CommandText c = CommandText::parse(request);
    const wxString& n = c.name;
    uint32_t address = 0;
    uint16_t connectionId = 0;

    auto qualified = [&]() {
        QualifiedAddressPayload p;
        p.address = address;
        p.connectionId = connectionId;
        return p;
    };

    if (n == "USE") {
        if (!parseAddress(c.field2, address, connectionId))
            return "ERROR: Invalid address";
        sync.listenFor = addListenFor(address, connectionId, ListenFor::InUse);
        // The use's own road (bridge, hooks) then sends the password in its one bind.
        if (!c.field3.empty())
            application->setUsePassword(address, connectionId, c.field3);
        EventBus::postPayload(EVT_USE_DEVICE, qualified());
        return "OK";
    }
    if (n == "EXIT") {
        AppExitRequestPayload p;
        p.confirmIfInUse = false;
        EventBus::postPayload(EVT_EXIT_REQUEST, p);
        return "OK";
    }
    if (n == "STOP USING") {
        if (!parseAddress(c.field2, address, connectionId))
            return "ERROR: invalid address";
        sync.listenFor = addListenFor(address, connectionId, ListenFor::NotInUse);
        EventBus::postPayload(EVT_STOP_USING_DEVICE, qualified());
        return "OK";
    }
    if (n == "STOP USING ALL") {
        StringPayload p;
        p.string = c.field2;
        EventBus::postPayload(EVT_STOP_USING_ALL, p);
        return "OK";
    }
    if (n == "STOP USING ALL LOCAL") {
        EventBus::post(EVT_STOP_USING_ALL_LOCAL);
        return "OK";
    }
    if (n == "DEVICE RENAME") {
        if (!parseAddress(c.field2, address, connectionId))
            return "ERROR: Invalid address";
        EventBus::postPayload(EVT_DEVICE_RENAME, AddressConnIdStringPayload(address, connectionId, c.field3));
        return "OK";
    }
    if (n == "DEVICE INFO")
        return getDeviceInfoText(c.field2);
    if (n == "LIST")
        return getListText();
    if (n == "GET CLIENT STATE")
        return application->getClientStateXml();
    if (n == "HELP")
        return getHelpText();
    if (n == "IS SERVICE")
        return isService ? "TRUE" : "FALSE";
    if (n == "SHOW") {
        EventBus::post(EVT_SHOW);
        return "OK";
    }
    if (n == "AUTOFIND") {
        EventBus::post(EVT_TOGGLE_AUTOFIND);
        return "OK";
    }
    if (n == "CLEAR LOG") {
        EventBus::post(EVT_CLEAR_LOG);
        return "OK";
    }
    if (n == "REVERSE") {
        EventBus::post(EVT_TOGGLE_REVERSE_LOOKUP);
        return "OK";
    }
    if (n == "REVERSE ON" || n == "REVERSE OFF")
        return setStateReply(c, "/General/ReverseLookup", EVT_TOGGLE_REVERSE_LOOKUP);
    if (n == "SSLREVERSE") {
        EventBus::post(EVT_TOGGLE_SSL_REVERSE_LOOKUP);
        return "OK";
    }
    if (n == "SSLREVERSE ON" || n == "SSLREVERSE OFF")
        return setStateReply(c, "/General/SSLReverseLookup", EVT_TOGGLE_SSL_REVERSE_LOOKUP);
    if (n == "AUTO USE ALL") {
        EventBus::post(EVT_TOGGLE_AUTO_USE_ALL);
        return "OK";
    }
    if (n == "AUTO USE HUB") {
        EventBus::postString(EVT_AUTO_USE_HUB, AddressForms::trimmed(c.field2));
        return "OK";
    }
    if (n == "AUTO USE PORT" || n == "AUTO USE DEVICE" || n == "AUTO USE DEVICE PORT") {
        if (!parseAddress(c.field2, address, connectionId))
            return "ERROR: Invalid address";
        int id = n == "AUTO USE PORT" ? EVT_AUTO_USE_PORT
                 : n == "AUTO USE DEVICE" ? EVT_AUTO_USE_DEVICE
                                          : EVT_AUTO_USE_DEVICE_PORT;
        EventBus::postPayload(id, qualified());
        return "OK";
    }
    if (n == "AUTO USE CLEAR ALL") {
        ClearAutoUsePayload p;
        p.scope = "*";
        EventBus::postPayload(EVT_CLEAR_AUTO_USE, p);
        return "OK";
    }
    if (n == "MANUAL HUB ADD" || n == "MANUAL HUB REMOVE") {
        postManualHub(c.field2, n == "MANUAL HUB ADD");
        return "OK";
    }
    if (n == "MANUAL HUB REMOVE ALL") {
        wxArrayString entries = CommandText::split(application->getConfigString("/Settings/ManualHubs", ""));
        for (const wxString& entry : entries) {
            if (AddressForms::isWaypostAddress(entry)) {
                StringPayload p;
                p.string = entry;
                EventBus::postPayload(EVT_MANUAL_HUB_REMOVE_WAYPOST, p);
                continue;
            }
            HostPortPayload p;
            const AddressForms::HostPortText s = AddressForms::splitAtLastColon(entry);
            p.host = s.hasColon ? s.host : entry;
            p.port = s.hasColon ? static_cast<int32_t>(AddressForms::decimalValue(s.port)) : 0;
            EventBus::postPayload(EVT_MANUAL_HUB_REMOVE, p);
        }
        return "OK";
    }
    if (n == "MANUAL HUB LIST") {
        wxString hubs = application->getConfigString("/Settings/ManualHubs", "");
        wxString out;
        if (!hubs.empty())
            for (const wxString& entry : CommandText::split(hubs))
                out << entry << "\n";
        return out;
    }
    if (n == "LIST REVERSE")
        return listReverseClients(c.field2, sync.listenFor);
    if (n == "CUSTOM EVENT") {
        if (!parseAddress(c.field2, address, connectionId))
            return "ERROR: Invalid address";
        EventBus::postPayload(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(address, connectionId, c.field3));
        return "OK";
    }
    if (n == "SERVER INFO")
        return getServerInfoText(AddressForms::trimmed(c.field2));
    if (n == "SERVER RENAME") {
        RenameServerByHostnamePortEvent p;
        const AddressForms::HostPortText s = AddressForms::splitAtLastColon(c.field2);
        p.host = s.host;
        p.port = static_cast<int32_t>(AddressForms::decimalValue(s.hasColon ? s.port : c.field2));
        p.serverName = c.field3;
        EventBus::postPayload(EVT_RENAME_SERVER_BY_HOST_PORT, p);
        return "OK";
    }
    if (n == "VERSION")
        return kVersion;
    if (n == "CONFIG_WRITE_STRING") {
        application->writeConfigString(c.field2, c.afterSecondComma);
        return "OK";
    }
    if (n == "CONFIG_WRITE_BOOL") {
        application->writeConfigBool(c.field2, isTrueWord(c.field3));
        return "OK";
    }
    if (n == "CONFIG_WRITE_INT") {
        application->writeConfigLong(c.field2, static_cast<int32_t>(AddressForms::decimalValue(c.field3)),
                                     isTrueWord(c.field4));
        return "OK";
    }
    if (n == "CONFIG_READ_STRING")
        return application->getConfigString(c.field2, c.afterSecondComma);
    if (n == "CONFIG_READ_LONG" || n == "CONFIG_READ_INT")
        return wxString::Format("%d", static_cast<int>(application->getConfigLong(
                                          c.field2, AddressForms::decimalValue(c.field3))));
    if (n == "CONFIG_READ_BOOL")
        return application->getConfigBool(c.field2, isTrueWord(c.field3)) ? "TRUE" : "FALSE";
    if (n == "EVT")
        return handleEvtCommand(c.afterFirstComma);
    if (n == "GET_CONNECTION_IP_AS_STRING")
        return application->getConnectionIPAsString(static_cast<uint16_t>(AddressForms::decimalValue(c.field2)));
    if (n == "GET_SSL_PEER_INFO_STRING")
        return application->getSSLPeerInfoString(static_cast<uint16_t>(AddressForms::decimalValue(c.field2)));
    if (n == "DELETE_CONFIG_ON_EXIT") {
        application->deleteConfigOnExit = true;
        return "OK";
    }
    return wxString::Format("ERROR: Unknown IPC request \"%s\"", request);
}

wxString IPCServer::getHelpText()
{
    LocalApplication* a = application;
    wxString program = wxTheApp && wxTheApp->argc > 0 ? wxString(wxTheApp->argv[0]) : wxString("zkcl");
    struct Entry {
        wxString description;
        const char* form;
    } entries[] = {
        {"List devices", "\"LIST\""},
        {"Get the detailed full client state as an XML Document", "GET CLIENT STATE"},
        {"Use a device", "\"USE,<address>[,password]\""},
        {"Stop using a device", "\"STOP USING,<address>\""},
        {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Waypost address>]\""},
        {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\""},
        {"Device Information", "\"DEVICE INFO,<address>\""},
        {"Server Information", "\"SERVER INFO,<server name>\""},
        {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\""},
        {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\""},
        {wxString::Format("Turn auto-use all devices %s", onOff(!a->getConfigBool("/AutoShare/All", false))),
         "\"AUTO USE ALL\""},
        {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\""},
        {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\""},
        {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\""},
        {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\""},
        {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\""},
        {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Waypost address>\""},
        {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Waypost address>\""},
        {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\""},
        {"List all reverse clients", "\"LIST REVERSE,<server serial>\""},
        {"List manually specified hubs", "\"MANUAL HUB LIST\""},
        {"Clear client log", "\"CLEAR LOG\""},
        {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\""},
        {wxString::Format("Turn auto-find %s",
                          onOff(!a->getConfigBool("/General/AutoFind", a->autoFindOnStart))),
         "\"AUTOFIND\""},
        {wxString::Format("Turn reverse lookup %s",
                          onOff(!a->getConfigBool("/General/ReverseLookup", false))),
         "\"REVERSE\""},
        {wxString::Format("Turn reverse SSL lookup %s",
                          onOff(!a->getConfigBool("/General/SSLReverseLookup", false))),
         "\"SSLREVERSE\""},
        {"Shutdown the client", "\"EXIT\""},
        {"Help", "\"HELP\""},
    };
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     kDisplayTitle, kVersion);
    for (const Entry& e : entries)
        text << wxString::Format("%s:\n    %s\n", e.description, e.form);
    text << wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", program);
    text << wxString::Format("\nE.g: Use a device, %s -t \"USE,QNAP.114\"", program);
    return text;
}

// ---- information commands ---------------------------------------------------------------

wxString IPCServer::getListText()
{
    LocalApplication* a = application;
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", kDisplayTitle);
    text << "(Value in brackets = address, * = Auto-Use)\n\n";
    text << a->getDeviceListText();
    text << wxString::Format("\nAuto-Find currently %s\n",
                             onOff(a->getConfigBool("/General/AutoFind", a->autoFindOnStart)));
    text << wxString::Format("Auto-Use All currently %s\n", onOff(a->getConfigBool("/AutoShare/All", false)));
    text << wxString::Format("Reverse Lookup currently %s\n",
                             onOff(a->getConfigBool("/General/ReverseLookup", false)));
    text << wxString::Format("Reverse SSL Lookup currently %s\n",
                             onOff(a->getConfigBool("/General/SSLReverseLookup", false)));
    text << wxString::Format("%s %s running as a service", kDisplayTitle, isService ? "is" : "not");
    return text;
}

wxString IPCServer::getDeviceInfoText(const wxString& text)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseAddress(text, address, connectionId))
        return "ERROR: invalid address";
    wxMutexLocker lock(application->dataMutex);
    auto entry = application->connectionStates.find(connectionId);
    if (entry == application->connectionStates.end() || !entry->second || !entry->second->connectionEvent)
        return wxString();
    for (const DeviceEvent& d : entry->second->devices)
        if (d.address == address)
            return InfoReports::deviceInfo(*entry->second->connectionEvent, d);
    return wxString();
}

wxString IPCServer::getServerInfoText(const wxString& name)
{
    wxMutexLocker lock(application->dataMutex);
    for (const auto& entry : application->connectionStates) {
        if (!entry.second || !entry.second->connectionEvent)
            continue;
        const ConnectionEvent& c = *entry.second->connectionEvent;
        if (c.serverName.length() != name.length() || c.serverName.CmpNoCase(name) != 0)
            continue;
        wxString peerInfo = c.secure ? application->getSSLPeerInfoString(c.connectionId) : wxString();
        wxString ip = application->getConnectionIPAsString(c.connectionId);
        return InfoReports::serverInfo(c, peerInfo, ip, static_cast<int64_t>(wxDateTime::Now().GetTicks()));
    }
    return wxString();
}

// ---- EVT ------------------------------------------------------------------------------------

wxString IPCServer::handleEvtCommand(const wxString& xml)
{
    wxScopedCharBuffer utf8 = xml.utf8_str();
    tinyxml2::XMLDocument doc;
    if (doc.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return "ERROR:XML load failed";
    const tinyxml2::XMLElement* root = doc.RootElement();
    // A declaration or a comment alone is no record.
    if (!root)
        return "ERROR:XML load failed";
    const char* idText = root->Attribute("eventId");
    int id = idText ? static_cast<int>(AddressForms::decimalValue(Utf8Text::decode(idText))) : 0;
    const wxString name = Utf8Text::decode(root->Name());
    const char* const* known = std::find_if(std::begin(kEvtClasses), std::end(kEvtClasses),
                                            [&name](const char* accepted) { return name == accepted; });
    const wxString recordClass = known != std::end(kEvtClasses) ? wxString(*known) : wxString();
    // A receiver reads the one record class its id carries; anything else never reaches it.
    if (!EventPayloadTable::fits(id, recordClass)) {
        const char* expected = EventPayloadTable::recordClassOf(id);
        wxLogError("EVT refused: event %d carries %s, not %s", id, *expected ? expected : "no record",
                   recordClass.empty() ? wxString("no record") : recordClass);
        return wxString::Format("ERROR: event %d does not carry %s", id,
                                recordClass.empty() ? wxString("an empty payload") : recordClass);
    }
    wxThreadEvent* ev = new wxThreadEvent(wxEVT_THREAD, id);
    for (const char* accepted : kEvtClasses) {
        if (name != accepted)
            continue;
        SerializablePayload* record = SerializablePayload::createByName(name);
        if (record) {
            record->deserialize(xml);
            record->storeIn(*ev);
            delete record;
        }
        break;
    }
    wxQueueEvent(application->app, ev);
    return "OK";
}
