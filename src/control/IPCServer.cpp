/*
 * Answers command-channel requests on the main thread and, for commands whose effect shows later,
 * waits for that effect before the reply goes back. processRequest is called off the main thread:
 * it posts EVT_IPC_REQUEST with a SyncClass and waits on it while handleIPCRequest runs
 * executeRequest. executeRequest finds the command's row in commands(), parses an address when the
 * row asks for one, and calls the row's handler. A handler that needs confirmation leaves a
 * ListenFor in sync.listenFor, and processRequest then waits on it. Meanwhile the device, attach,
 * unbind and reverse-list handlers complete or fail the matching waiters in listenFors under
 * listenForMutex.
 */
#include "control/IPCServer.h"
#include "app/ThreadLog.h"

#include "app/CustomLog.h"
#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/EventPayloadTable.h"
#include "app/LocalApplication.h"
#include "app/Product.h"
#include "app/Utf8Text.h"
#include "control/CommandText.h"
#include "control/InfoReports.h"
#include "control/ListenFor.h"
#include "control/StopUsingPolicy.h"
#include "control/SyncClass.h"
#include "deviceuse/BindFailurePolicy.h"
#include "deviceuse/ConnectionState.h"
#include "deviceuse/DeviceUseKeys.h"
#include "lookup/ManualLookupService.h"
#include "driver/ClientDriver.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/AppExitRequestPayload.h"
#include "records/BindAckEvent.h"
#include "records/ClearAutoUsePayload.h"
#include "records/DeviceEvent.h"
#include "records/HostPortPayload.h"
#include "records/IPCRequestPayload.h"
#include "records/ListReverseClientsAckPayload.h"
#include "records/QualifiedAddressPayload.h"
#include "records/RenameServerByHostnamePortEvent.h"
#include "records/SerializablePayload.h"
#include "records/StringPayload.h"
#include "records/ToggleAutoUsePayload.h"
#include "records/UnbindAckEvent.h"

#include <wx/app.h>

#include <wx/log.h>

#include <tinyxml2.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

// How long processRequest lets a ListenFor wait for its confirmation, in milliseconds, before it
// takes what ListenFor::wait returns.
long IPCServer::confirmationWaitMs = 3000;

namespace {
using Product::kDisplayTitle;
using Product::kVersion;

// The only record classes the EVT command builds.
const char* const kEvtClasses[] = {
    "QualifiedAddressPayload", "StringPayload",          "IgnoreDevicePayload",
    "AddressConnIdStringPayload", "SetDeviceNicknamePayload", "ToggleAutoUsePayload",
    "RenameServerPayload",     "HostPortPayload",        "ReversePayload",
};

// A case-blind "true" or exactly "1" is true. Anything else, "yes" or "" included, is false.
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
    {EVT_UNBIND_ANSWER, &IPCServer::handleUnbindAnswer},
    {EVT_ATTACH_RESULT, &IPCServer::handleAttachResult},
    {EVT_IPC_REQUEST, &IPCServer::handleIPCRequest},
};
}  // namespace

// Binds in the constructor, so requests are handled from then on. handlersBound lets stop and the
// destructor both call unbindHandlers while unbinding only once.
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
    // A stop followed by destruction reaches here twice, and the second call finds the flag
    // already cleared.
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
    // The SyncClass lives in this thread's frame. The main thread reaches it only through the
    // pointer in the posted payload, while this frame waits.
    SyncClass sync;
    wxString reply;
    {
        // The lock is held from before the post until the wait, and wxCondition releases it only
        // while waiting. A completion made under this mutex therefore cannot fall between the
        // check of sync.done and the wait.
        wxMutexLocker lock(sync.mutex);
        IPCRequestPayload payload;
        payload.sync = &sync;
        payload.request = request;
        // A stop already under way answers an empty reply, and nothing is posted.
        if (stopRequested.load())
            return reply;
        // The request runs in handleIPCRequest on the main thread. This thread only waits until
        // sync.done is set or a stop shows.
        EventBus::postPayload(EVT_IPC_REQUEST, payload);
        // Short waits so that a stop that began meanwhile (its handlers already unbound:
        // nobody will answer) does not leave this thread waiting forever.
        while (!sync.done) {
            if (stopRequested.load())
                return wxString();
            // Each round waits at most 100 ms, so a stop is noticed within about that long.
            sync.condition.WaitTimeout(100);
        }
        reply = sync.reply;
    }
    // Only handlers that need confirmation (use, stopUsing, listReverse) set this. Without a
    // waiter the handler's own reply is final.
    ListenFor* waiter = sync.listenFor;
    if (!waiter)
        return reply;
    // No lock is held here while waiting. The main thread's handlers complete or fail the waiter
    // under listenForMutex, and what wait returns replaces the reply.
    reply = waiter->wait(reply, confirmationWaitMs);
    {
        wxMutexLocker lock(listenForMutex);
        // The waiter leaves the list under the lock before it is deleted, so no handler can reach
        // it once freed. This thread deletes every waiter it finds in sync.listenFor.
        listenFors.erase(std::remove(listenFors.begin(), listenFors.end(), waiter), listenFors.end());
    }
    delete waiter;
    return reply;
}

ListenFor* IPCServer::addListenFor(uint32_t address, uint16_t connectionId, uint32_t kind)
{
    // Allocated here and handed back through sync.listenFor. processRequest then removes it from
    // the list and deletes it.
    ListenFor* waiter = new ListenFor(address, connectionId, kind);
    // Only a ServerAnswer waiter takes result text. InUse and NotInUse waiters are completed by
    // device records and attach results, which skip any useResult waiter.
    waiter->useResult = kind == ListenFor::ServerAnswer;
    wxMutexLocker lock(listenForMutex);
    listenFors.push_back(waiter);
    return waiter;
}

wxString IPCServer::listReverseClients(const wxString& serial, ListenFor*& place)
{
    StringPayload request;
    request.string = serial;
    // An InUse waiter with address 0 and connection 0, matched by key (the serial) instead.
    // useResult keeps handleDeviceInfo and handleAttachResult away from it, and
    // handleListReverseClientsAck completes it with the client list.
    ListenFor* waiter = new ListenFor(0, 0, ListenFor::InUse);
    waiter->key = serial;
    waiter->useResult = true;
    {
        wxMutexLocker lock(listenForMutex);
        listenFors.push_back(waiter);
    }
    place = waiter;
    // Posted only once the waiter is listed, so an acknowledgement that comes back at once still
    // finds it.
    EventBus::postPayload(EVT_LIST_REVERSE_CLIENTS, request);
    // The empty text is the reply processRequest hands to the waiter's wait. The list itself
    // arrives through the acknowledgement.
    return wxString();
}

bool IPCServer::deviceServed(uint32_t address, uint16_t connectionId)
{
    ClientDriver* driver = application->clientDriver.current();
    // With no current driver the answer is true: only a running driver can say that a device is
    // not served.
    return !driver || driver->servesDevice(connectionId, address);
}

void IPCServer::handleDeviceInfo(wxThreadEvent& ev)
{
    // Skip lets the other handlers bound to the same event run as well.
    ev.Skip();
    DeviceEvent device;
    if (!EventBus::payload(ev, device))
        return;
    // A use is done once the server has bound the device to this client and the bridge
    // serves it; its record and the bridge's word come in either order.
    const bool ours = device.isInUse() && device.isInUseByThisClient();
    const bool served = ours && deviceServed(device.address, device.connectionId);
    wxMutexLocker lock(listenForMutex);
    for (ListenFor* w : listenFors) {
        // Waiters with useResult wait for text (a list or a server answer), not for device state,
        // so records never touch them.
        if (w->address != device.address || w->connectionId != device.connectionId || w->useResult)
            continue;
        if (w->kind == ListenFor::InUse) {
            // Completes only when the record shows our use and the driver serves the device.
            // Otherwise an attach result can complete the waiter later.
            if (served)
                w->complete();
            // Set on every matching record, so a later record that no longer shows our use clears
            // it before an attach result reads it.
            w->recordSeen = ours;
        } else if (w->kind == ListenFor::NotInUse && !device.isInUse()) {
            // Any record that shows the device free completes a NotInUse waiter, whoever had the
            // device.
            w->complete();
        }
    }
}

void IPCServer::handleAttachResult(wxThreadEvent& ev)
{
    ev.Skip();
    BindAckEvent attach;
    if (!EventBus::payload(ev, attach))
        return;
    const wxString failed = "FAILED";
    wxMutexLocker lock(listenForMutex);
    for (ListenFor* w : listenFors) {
        if (w->kind != ListenFor::InUse || w->useResult || w->address != attach.address ||
            w->connectionId != attach.connectionId)
            continue;
        // Any result other than Bound fails the waiter with "FAILED". A Bound result completes the
        // waiter only if a record already showed our use; otherwise handleDeviceInfo completes it
        // once the record arrives and the driver serves the device.
        if (attach.result != BindFailurePolicy::Bound)
            w->fail(failed);
        else if (w->recordSeen)
            w->complete();
    }
}

// Completes every NotInUse waiter of one device without needing a record. It takes listenForMutex
// itself, so calling it with that mutex already held would block on the non-recursive wxMutex.
void IPCServer::confirmNotInUse(uint32_t address, uint16_t connectionId)
{
    wxMutexLocker lock(listenForMutex);
    for (ListenFor* w : listenFors)
        if (w->address == address && w->connectionId == connectionId && !w->useResult &&
            w->kind == ListenFor::NotInUse)
            w->complete();
}

void IPCServer::handleUnbindAnswer(wxThreadEvent& ev)
{
    ev.Skip();
    UnbindAckEvent answer;
    if (!EventBus::payload(ev, answer))
        return;
    // The server's result becomes reply text once, outside the lock, and the same text goes to
    // every matching ServerAnswer waiter.
    const wxString reply = StopUsingPolicy::serverAnswer(answer.result);
    wxMutexLocker lock(listenForMutex);
    for (ListenFor* w : listenFors)
        if (w->kind == ListenFor::ServerAnswer && w->address == answer.address &&
            w->connectionId == answer.connectionId)
            w->complete(&reply);
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& ev)
{
    ev.Skip();
    ListReverseClientsAckPayload ack;
    if (!EventBus::payload(ev, ack))
        return;
    wxMutexLocker lock(listenForMutex);
    // A stop's waiter takes its result from the server's answer, never from a list.
    for (ListenFor* w : listenFors)
        if (w->useResult && w->kind != ListenFor::ServerAnswer && w->key == ack.serverSerial)
            w->complete(&ack.clients);
}

// ---- interpreter -----------------------------------------------------------------------

void IPCServer::handleIPCRequest(wxThreadEvent& ev)
{
    IPCRequestPayload payload;
    // An event without a SyncClass has nobody waiting to take the reply, so it is dropped unrun.
    if (!EventBus::payload(ev, payload) || !payload.sync)
        return;
    wxString reply = executeRequest(payload.request, *payload.sync);
    payload.sync->complete(reply);
}

bool IPCServer::parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId)
{
    std::vector<AddressForms::ServerName> servers;
    // Server host names are gathered only for text with a dot (forms such as QNAP.114 in HELP's
    // example), under dataMutex. The mutex is released again before parsing.
    if (text.find('.') != wxString::npos) {
        wxMutexLocker lock(application->dataMutex);
        for (const auto& entry : application->connectionStates)
            if (entry.second && entry.second->connectionEvent)
                servers.push_back({entry.second->connectionEvent->connectionId,
                                   entry.second->connectionEvent->hostname});
    }
    return AddressForms::parseAddress(text, servers, address, connectionId);
}

namespace {

using Args = IPCServer::Args;
using Request = IPCServer::Request;

QualifiedAddressPayload qualified(const Request& r)
{
    QualifiedAddressPayload p;
    p.address = r.address;
    p.connectionId = r.connectionId;
    return p;
}

// Commands that post one event without a record and answer "OK".
template <int Id>
wxString postBare(Request&)
{
    // One instance per event id, named in the table, as postBare<EVT_SHOW> is for SHOW.
    EventBus::post(Id);
    return "OK";
}

// Commands that post one event with the parsed device address and answer "OK".
template <int Id>
wxString postAddress(Request& r)
{
    // qualified copies only the address and connection id that executeRequest parsed into the
    // Request.
    EventBus::postPayload(Id, qualified(r));
    return "OK";
}

// REVERSE, SSLREVERSE and AUTOFIND: ON or OFF sets the state, the command alone switches
// to the opposite of what runs. The services are switched before the answer, which says
// whether the setting could be stored and the services started.
wxString switchLookup(Request& r, LocalApplication::LookupSwitch which)
{
    // The last word of the name decides: "REVERSE ON" gives ON, "REVERSE OFF" gives OFF. A plain
    // "REVERSE" has no space, so its word is the whole name and the switch flips what lookupOn
    // reports.
    const wxString word = r.text.name.AfterLast(' ').Upper();
    const bool on = word == "ON" || (word != "OFF" && !r.app.lookupOn(which));
    wxString failure;
    return r.app.switchLookup(which, on, &failure) ? wxString("OK") : "ERROR: " + failure;
}

wxString postManualHub(const wxString& entry, bool add)
{
    wxString text = AddressForms::trimmed(entry);
    // A Waypost address goes to its own events and skips the host and port checks.
    if (AddressForms::isWaypostAddress(text)) {
        StringPayload p;
        p.string = text;
        EventBus::postPayload(add ? EVT_MANUAL_HUB_ADD_WAYPOST : EVT_MANUAL_HUB_REMOVE_WAYPOST, p);
        return "OK";
    }
    HostPortPayload p;
    // A server that cannot be reached is not added; any entry, even one stored before
    // these checks, can be removed.
    using Fault = AddressForms::ServerAddressFault;
    Fault fault = AddressForms::parseServerAddress(text, p.host, p.port);
    if (add && fault == Fault::NoHost)
        return "ERROR: Invalid address";
    if (add && fault == Fault::BadPort)
        return "ERROR: Invalid port";
    EventBus::postPayload(add ? EVT_MANUAL_HUB_ADD : EVT_MANUAL_HUB_REMOVE, p);
    return "OK";
}

// What the toggle entries of HELP and the lines of LIST say: the rule as stored, and
// the discovery services as they run.
bool autoUseAllOn(LocalApplication& a)
{
    return a.getConfigBool("/AutoShare/All", false);
}

bool autoFindOn(LocalApplication& a)
{
    return a.lookupOn(LocalApplication::LookupSwitch::AutoFind);
}

bool reverseLookupOn(LocalApplication& a)
{
    return a.lookupOn(LocalApplication::LookupSwitch::Reverse);
}

bool sslReverseLookupOn(LocalApplication& a)
{
    return a.lookupOn(LocalApplication::LookupSwitch::SslReverse);
}

// ---- one function per command ----

// This client uses the device already: a bind would be folded away, and no record
// would come to confirm it. A use still on its way waits for its record.
bool usedHere(Request& r)
{
    {
        wxMutexLocker lock(r.app.dataMutex);
        auto it = r.app.connectionStates.find(r.connectionId);
        // Only the table is read under dataMutex. The lock is released before deviceServed asks
        // the driver.
        if (it == r.app.connectionStates.end() || !it->second)
            return false;
        const DeviceEvent* device = it->second->findDevice(r.address, r.connectionId);
        if (!device || !device->isInUseByThisClient())
            return false;
    }
    // An attach that failed is being undone: the use is not done.
    return r.server.deviceServed(r.address, r.connectionId);
}

wxString use(Request& r)
{
    // A device already ours and served sets no waiter, so this OK is the final reply.
    if (usedHere(r))
        return "OK";
    // The waiter is listed before EVT_USE_DEVICE is posted, so the record or attach result that
    // answers it always finds it.
    r.sync.listenFor = r.server.addListenFor(r.address, r.connectionId, ListenFor::InUse);
    // The use's own road (bridge, hooks) then sends the password in its one bind.
    if (!r.text.field3.empty())
        r.app.setUsePassword(r.address, r.connectionId, r.text.field3);
    EventBus::postPayload(EVT_USE_DEVICE, qualified(r));
    return "OK";
}

// The sink clears at once, so that a log that cannot be begun again is answered.
wxString clearLog(Request& r)
{
    wxString failure;
    // With no log sink there is nothing to clear, and the answer is OK.
    if (r.app.logSink && !r.app.logSink->clear(failure))
        return "ERROR: " + failure;
    return "OK";
}

wxString exitClient(Request&)
{
    AppExitRequestPayload p;
    // EXIT asks for no confirmation even while devices are in use.
    p.confirmIfInUse = false;
    EventBus::postPayload(EVT_EXIT_REQUEST, p);
    return "OK";
}

// What the table says about the device a STOP USING names. This client's uses of it that
// wait end here, before a record of the device freed can take one up.
StopUsingPolicy::Device deviceToStop(Request& r)
{
    StopUsingPolicy::Device d;
    wxMutexLocker lock(r.app.dataMutex);
    // Waiting uses end under the same lock the table is read under, so the answer reflects the
    // table as that end left it.
    d.useWaited = r.app.endWaitingUsesLocked(r.address, r.connectionId);
    auto it = r.app.connectionStates.find(r.connectionId);
    if (it == r.app.connectionStates.end() || !it->second)
        return d;
    const DeviceEvent* device = it->second->findDevice(r.address, r.connectionId);
    // Set only once a connection state is found, so the policy can tell a missing connection from
    // a missing device on a known one.
    d.connectionListed = true;
    d.listed = device != nullptr;
    d.inUse = device && device->isInUse();
    d.boundHere = device && device->isBoundToThisClient();
    // Asked only when the device is not listed: whether it went away while this client was using
    // it.
    d.goneAfterOurUse = !device && it->second->goneWhileOurs(r.address);
    return d;
}

wxString stopUsing(Request& r)
{
    ListenFor::Kind confirmation = ListenFor::NotInUse;
    switch (StopUsingPolicy::decide(deviceToStop(r), r.app.adminMode || r.app.daemonMode)) {
    case StopUsingPolicy::Answer::Unknown:
        return "ERROR: device not found";
    case StopUsingPolicy::Answer::NotInUse:
        return "ERROR: device not in use";
    case StopUsingPolicy::Answer::Done:
        return "OK";
    case StopUsingPolicy::Answer::AskServer:
        // AskServer waits for the server's answer text, which handleUnbindAnswer hands over. Wait
        // waits for a record that shows the device free.
        confirmation = ListenFor::ServerAnswer;
        break;
    case StopUsingPolicy::Answer::Wait:
        break;
    }
    // Each path that gets here posts the stop and answers OK, and the waiter's wait decides the
    // final reply.
    r.sync.listenFor = r.server.addListenFor(r.address, r.connectionId, confirmation);
    EventBus::postPayload(EVT_STOP_USING_DEVICE, qualified(r));
    return "OK";
}

wxString stopUsingAll(Request& r)
{
    StringPayload p;
    // field2 goes out as written, "" when the argument is missing, and this command sets no
    // waiter.
    p.string = r.text.field2;
    EventBus::postPayload(EVT_STOP_USING_ALL, p);
    return "OK";
}

wxString deviceRename(Request& r)
{
    // field3 is the nickname, so a request with no third field posts "".
    EventBus::postPayload(EVT_DEVICE_RENAME, AddressConnIdStringPayload(r.address, r.connectionId, r.text.field3));
    return "OK";
}

// Parses its own address: the report's interface answers a bad one.
wxString deviceInfo(Request& r)
{
    return r.server.getDeviceInfoText(r.text.field2);
}

wxString list(Request& r)
{
    return r.server.getListText();
}

wxString clientState(Request& r)
{
    return r.app.getClientStateXml();
}

wxString help(Request& r)
{
    return r.server.getHelpText();
}

wxString serviceState(Request& r)
{
    // Read from daemonMode once, in the constructor.
    return r.server.isService ? "TRUE" : "FALSE";
}

wxString reverseSwitch(Request& r)
{
    return switchLookup(r, LocalApplication::LookupSwitch::Reverse);
}

wxString sslReverseSwitch(Request& r)
{
    return switchLookup(r, LocalApplication::LookupSwitch::SslReverse);
}

wxString autoFind(Request& r)
{
    return switchLookup(r, LocalApplication::LookupSwitch::AutoFind);
}

wxString autoUseHub(Request& r)
{
    EventBus::postString(EVT_AUTO_USE_HUB, AddressForms::trimmed(r.text.field2));
    return "OK";
}

wxString autoUseClearAll(Request&)
{
    ClearAutoUsePayload p;
    p.scope = "*";
    EventBus::postPayload(EVT_CLEAR_AUTO_USE, p);
    return "OK";
}

wxString manualHubAdd(Request& r)
{
    return postManualHub(r.text.field2, true);
}

wxString manualHubRemove(Request& r)
{
    return postManualHub(r.text.field2, false);
}

wxString manualHubRemoveAll(Request& r)
{
    // Reads the stored list when the command runs and posts one removal for each entry. The
    // setting itself is changed by whoever receives those events.
    wxArrayString entries = CommandText::split(r.app.getConfigString("/Settings/ManualHubs", ""));
    for (const wxString& entry : entries) {
        if (AddressForms::isWaypostAddress(entry)) {
            StringPayload p;
            p.string = entry;
            EventBus::postPayload(EVT_MANUAL_HUB_REMOVE_WAYPOST, p);
            continue;
        }
        HostPortPayload p;
        const AddressForms::HostPortText s = AddressForms::splitAtLastColon(entry);
        // An entry without a colon is taken whole as the host with port 0. "hub:8080" gives host
        // hub and port 8080.
        p.host = s.hasColon ? s.host : entry;
        p.port = s.hasColon ? static_cast<int32_t>(AddressForms::decimalValue(s.port)) : 0;
        EventBus::postPayload(EVT_MANUAL_HUB_REMOVE, p);
    }
    return "OK";
}

wxString manualHubList(Request& r)
{
    wxString hubs = r.app.getConfigString("/Settings/ManualHubs", "");
    wxString out;
    // An empty setting answers an empty text. Splitting it would instead give one empty field and
    // so one empty line.
    if (!hubs.empty())
        for (const wxString& entry : CommandText::split(hubs))
            out << entry << "\n";
    return out;
}

wxString listReverse(Request& r)
{
    // listReverseClients fills sync.listenFor through the reference, so processRequest waits for
    // the list.
    return r.server.listReverseClients(r.text.field2, r.sync.listenFor);
}

wxString customEvent(Request& r)
{
    EventBus::postPayload(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(r.address, r.connectionId, r.text.field3));
    return "OK";
}

wxString serverInfo(Request& r)
{
    // getServerInfoText matches names case-blind and whole, so the argument is trimmed first.
    return r.server.getServerInfoText(AddressForms::trimmed(r.text.field2));
}

wxString serverRename(Request& r)
{
    const wxString& field2 = r.text.field2;
    RenameServerByHostnamePortEvent p;
    // Without a colon the whole argument is read as the port: "hub:443" gives host hub and port
    // 443.
    const AddressForms::HostPortText s = AddressForms::splitAtLastColon(field2);
    p.host = s.host;
    p.port = static_cast<int32_t>(AddressForms::decimalValue(s.hasColon ? s.port : field2));
    p.serverName = r.text.field3;
    EventBus::postPayload(EVT_RENAME_SERVER_BY_HOST_PORT, p);
    return "OK";
}

wxString version(Request&)
{
    return kVersion;
}

// A setting that did not reach the file answers an error with the reason.
wxString stored(bool ok, const wxString& failure)
{
    return ok ? wxString("OK") : "ERROR: " + failure;
}

wxString configWriteString(Request& r)
{
    wxString failure;
    // afterSecondComma keeps commas in the value: "CONFIG_WRITE_STRING,/k,a,b" stores "a,b".
    return stored(r.app.writeConfigString(r.text.field2, r.text.afterSecondComma, &failure), failure);
}

wxString configWriteBool(Request& r)
{
    wxString failure;
    // Any field3 other than a case-blind TRUE or 1 stores false.
    return stored(r.app.writeConfigBool(r.text.field2, isTrueWord(r.text.field3), &failure), failure);
}

wxString configWriteInt(Request& r)
{
    long long value = 0;
    // A value outside the 32-bit range is refused rather than cut, so 3000000000 answers "ERROR:
    // Invalid number".
    if (!AddressForms::wholeNumber(r.text.field3, value) || value < INT32_MIN || value > INT32_MAX)
        return "ERROR: Invalid number";
    // field4 says whether to flush at once; a missing field4 means no flush.
    const bool flush = isTrueWord(r.text.field4);
    wxString failure;
    // A store that refuses the value answers its reason at once, whether or not a flush was asked
    // for.
    if (!r.app.writeConfigLong(r.text.field2, static_cast<int32_t>(value), flush, &failure))
        return "ERROR: " + failure;
    // Without flush the value reaches the file only at a later flush: said now when the
    // file cannot be written. The value is in force for this run all the same, as after
    // CONFIG_WRITE_STRING and CONFIG_WRITE_BOOL.
    return stored(flush || r.app.configWritable(failure), failure);
}

// ---- what a command stores before it acts ----

using Changes = std::vector<LocalApplication::SettingChange>;

Changes autoUseAllChanges(Request& r)
{
    // The toggle's changes are worked out from an empty payload; AUTO USE ALL names no server or
    // device.
    return r.app.autoUseToggleChanges(DeviceUseKeys::All, ToggleAutoUsePayload());
}

Changes autoUseHubChanges(Request& r)
{
    ToggleAutoUsePayload p;
    // A server name that yields no payload gives no changes to check, and the handler then runs as
    // for any other name.
    return r.app.serverTogglePayload(AddressForms::trimmed(r.text.field2), p)
               ? r.app.autoUseToggleChanges(DeviceUseKeys::Server, p)
               : Changes();
}

template <int Level>
Changes deviceRuleChanges(Request& r)
{
    ToggleAutoUsePayload p;
    // Level is the DeviceUseKeys rule the row toggles. A device that yields no payload gives no
    // changes.
    return r.app.deviceTogglePayload(r.address, r.connectionId, p) ? r.app.autoUseToggleChanges(Level, p)
                                                                    : Changes();
}

Changes clearAutoUseChanges(Request& r)
{
    return r.app.clearAutoUseChanges();
}

// The list as MANUAL HUB ADD or REMOVE leaves it; nothing for a text the command refuses
// or a Waypost address (which no setting holds).
Changes manualHubChanges(Request& r, bool add)
{
    const wxString text = AddressForms::trimmed(r.text.field2);
    HostPortPayload p;
    LocalApplication::SettingChange change;
    // Checked in order: a Waypost address stops at once, and a text that fails to parse stops only
    // an add. Only then does listChange work out the new list; false from it gives no changes.
    if (AddressForms::isWaypostAddress(text) ||
        (AddressForms::parseServerAddress(text, p.host, p.port) != AddressForms::ServerAddressFault::None && add) ||
        !ManualLookupService::listChange(r.app, p.host, p.port, add, change))
        return Changes();
    // One change: the whole setting as it would stand after the command.
    return {change};
}

Changes manualHubAddChanges(Request& r)
{
    return manualHubChanges(r, true);
}

Changes manualHubRemoveChanges(Request& r)
{
    return manualHubChanges(r, false);
}

// Each entry's removal in turn, as the receivers of the posted removals make them.
Changes manualHubRemoveAllChanges(Request& r)
{
    const wxString key = "/Settings/ManualHubs";
    const wxString before = r.app.getConfigString(key, "");
    wxString list = before;
    // Applies each removal to a running copy, so `list` ends as the setting with every host:port
    // entry taken out. Waypost entries and entries without a colon are not passed to changedList.
    for (const wxString& entry : CommandText::split(before)) {
        if (AddressForms::isWaypostAddress(entry))
            continue;
        const AddressForms::HostPortText s = AddressForms::splitAtLastColon(entry);
        if (s.hasColon)
            ManualLookupService::changedList(list, s.host, AddressForms::decimalValue(s.port), false, list);
    }
    // An unchanged list gives nothing for settingsAccepted to check.
    return list == before ? Changes() : Changes{{key, list}};
}

Changes customEventChanges(Request& r)
{
    return r.app.customEventChanges(r.address, r.connectionId, r.text.field3);
}

Changes stopUsingChanges(Request& r)
{
    wxMutexLocker lock(r.app.dataMutex);
    return r.app.stopUsingChangesLocked(r.address, r.connectionId);
}

// A command that stores settings before it acts, or whose handler does so later on its
// own event: when the store would refuse them (a key locked to another value) it answers
// the store's reason and nothing is posted, so it never answers OK for a change that is
// then refused. A file that cannot be written refuses nothing: the values are in force
// for the run.
template <Changes (*changes)(Request&), wxString (*handler)(Request&)>
wxString unlocked(Request& r)
{
    wxString failure;
    if (!r.app.settingsAccepted(changes(r), failure))
        return "ERROR: " + failure;
    return handler(r);
}

// The settings commands that keep nothing but a setting, and the discovery switches, are
// also refused up front when the file cannot be written, so they never answer OK for a
// change that is then lost.
template <Changes (*changes)(Request&), wxString (*handler)(Request&)>
wxString storing(Request& r)
{
    wxString failure;
    // configWritable is asked only once the changes are accepted, so the reason given is that of
    // the first refusal.
    if (!r.app.settingsAccepted(changes(r), failure) || !r.app.configWritable(failure))
        return "ERROR: " + failure;
    return handler(r);
}

// For a command that checks its own change (the discovery switches: what they store
// depends on what runs).
Changes checkedByHandler(Request&)
{
    return Changes();
}

wxString configReadString(Request& r)
{
    // The text after the second comma is the default answered for a missing key, commas included.
    return r.app.getConfigString(r.text.field2, r.text.afterSecondComma);
}

wxString configReadLong(Request& r)
{
    // Also serves CONFIG_READ_INT. The default is field3 as a decimal number, and the stored value
    // is cast to int for the reply.
    return wxString::Format("%d", static_cast<int>(r.app.getConfigLong(r.text.field2,
                                                                         AddressForms::decimalValue(r.text.field3))));
}

wxString configReadBool(Request& r)
{
    // field3 gives the default, read with the same TRUE or 1 rule as CONFIG_WRITE_BOOL.
    return r.app.getConfigBool(r.text.field2, isTrueWord(r.text.field3)) ? "TRUE" : "FALSE";
}

wxString evt(Request& r)
{
    // The whole text after the first comma is the XML, so commas inside the record stay in it.
    return r.server.handleEvtCommand(r.text.afterFirstComma);
}

wxString connectionIp(Request& r)
{
    return r.app.getConnectionIPAsString(static_cast<uint16_t>(AddressForms::decimalValue(r.text.field2)));
}

wxString sslPeerInfo(Request& r)
{
    return r.app.getSSLPeerInfoString(static_cast<uint16_t>(AddressForms::decimalValue(r.text.field2)));
}

wxString deleteConfigOnExit(Request& r)
{
    r.app.deleteConfigOnExit = true;
    return "OK";
}

// A command that HELP does not list.
const IPCServer::HelpLine kHidden(nullptr, nullptr);

}  // namespace

// HELP lists the rows that have a help line, in this order; dispatch finds a row by its
// name, so the order changes nothing else.
const std::vector<IPCServer::Command>& IPCServer::commands()
{
    // Names match whole: "STOP USING" and "STOP USING ALL" are separate rows. Since the name is
    // the whole first field, "STOP USING ALL,x" never reaches STOP USING.
    static const std::vector<Command> table = {
        {"LIST", Args::None, list,
         {"List devices", "\"LIST\""}},
        {"GET CLIENT STATE", Args::None, clientState,
         {"Get the detailed full client state as an XML Document", "GET CLIENT STATE"}},
        {"USE", Args::Address, use,
         {"Use a device", "\"USE,<address>[,password]\""}},
        {"STOP USING", Args::AddressLower, unlocked<stopUsingChanges, stopUsing>,
         {"Stop using a device", "\"STOP USING,<address>\""}},
        {"STOP USING ALL", Args::Text, stopUsingAll,
         {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Waypost address>]\""}},
        {"STOP USING ALL LOCAL", Args::None, postBare<EVT_STOP_USING_ALL_LOCAL>,
         {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\""}},
        {"DEVICE INFO", Args::Text, deviceInfo,
         {"Device Information", "\"DEVICE INFO,<address>\""}},
        {"SERVER INFO", Args::Text, serverInfo,
         {"Server Information", "\"SERVER INFO,<server name>\""}},
        {"DEVICE RENAME", Args::Address, deviceRename,
         {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\""}},
        {"SERVER RENAME", Args::Text, serverRename,
         {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\""}},
        {"AUTO USE ALL", Args::None, storing<autoUseAllChanges, postBare<EVT_TOGGLE_AUTO_USE_ALL>>,
         {"Turn auto-use all devices %s", "\"AUTO USE ALL\"", autoUseAllOn}},
        {"AUTO USE HUB", Args::Text, storing<autoUseHubChanges, autoUseHub>,
         {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\""}},
        {"AUTO USE PORT", Args::Address, storing<deviceRuleChanges<DeviceUseKeys::Port>, postAddress<EVT_AUTO_USE_PORT>>,
         {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\""}},
        {"AUTO USE DEVICE", Args::Address, storing<deviceRuleChanges<DeviceUseKeys::Device>, postAddress<EVT_AUTO_USE_DEVICE>>,
         {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\""}},
        {"AUTO USE DEVICE PORT", Args::Address, storing<deviceRuleChanges<DeviceUseKeys::DevicePort>, postAddress<EVT_AUTO_USE_DEVICE_PORT>>,
         {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\""}},
        {"AUTO USE CLEAR ALL", Args::None, storing<clearAutoUseChanges, autoUseClearAll>,
         {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\""}},
        {"MANUAL HUB ADD", Args::Text, storing<manualHubAddChanges, manualHubAdd>,
         {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Waypost address>\""}},
        {"MANUAL HUB REMOVE", Args::Text, storing<manualHubRemoveChanges, manualHubRemove>,
         {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Waypost address>\""}},
        {"MANUAL HUB REMOVE ALL", Args::None, storing<manualHubRemoveAllChanges, manualHubRemoveAll>,
         {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\""}},
        {"LIST REVERSE", Args::Text, listReverse,
         {"List all reverse clients", "\"LIST REVERSE,<server serial>\""}},
        {"MANUAL HUB LIST", Args::None, manualHubList,
         {"List manually specified hubs", "\"MANUAL HUB LIST\""}},
        {"CLEAR LOG", Args::None, clearLog,
         {"Clear client log", "\"CLEAR LOG\""}},
        {"CUSTOM EVENT", Args::Address, unlocked<customEventChanges, customEvent>,
         {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\""}},
        {"AUTOFIND", Args::None, storing<checkedByHandler, autoFind>,
         {"Turn auto-find %s", "\"AUTOFIND\"", autoFindOn}},
        {"REVERSE", Args::None, storing<checkedByHandler, reverseSwitch>,
         {"Turn reverse lookup %s", "\"REVERSE\"", reverseLookupOn}},
        // HELP offers the toggle alone; ON and OFF set a state and are not listed.
        {"REVERSE ON", Args::None, storing<checkedByHandler, reverseSwitch>, kHidden},
        {"REVERSE OFF", Args::None, storing<checkedByHandler, reverseSwitch>, kHidden},
        {"SSLREVERSE", Args::None, storing<checkedByHandler, sslReverseSwitch>,
         {"Turn reverse SSL lookup %s", "\"SSLREVERSE\"", sslReverseLookupOn}},
        {"SSLREVERSE ON", Args::None, storing<checkedByHandler, sslReverseSwitch>, kHidden},
        {"SSLREVERSE OFF", Args::None, storing<checkedByHandler, sslReverseSwitch>, kHidden},
        {"EXIT", Args::None, exitClient,
         {"Shutdown the client", "\"EXIT\""}},
        {"HELP", Args::None, help,
         {"Help", "\"HELP\""}},
        // For programs, not people: HELP leaves these out.
        {"IS SERVICE", Args::None, serviceState, kHidden},
        {"SHOW", Args::None, postBare<EVT_SHOW>, kHidden},
        {"VERSION", Args::None, version, kHidden},
        {"CONFIG_WRITE_STRING", Args::Text, configWriteString, kHidden},
        {"CONFIG_WRITE_BOOL", Args::Text, configWriteBool, kHidden},
        {"CONFIG_WRITE_INT", Args::Text, configWriteInt, kHidden},
        {"CONFIG_READ_STRING", Args::Text, configReadString, kHidden},
        {"CONFIG_READ_LONG", Args::Text, configReadLong, kHidden},
        {"CONFIG_READ_INT", Args::Text, configReadLong, kHidden},
        {"CONFIG_READ_BOOL", Args::Text, configReadBool, kHidden},
        {"EVT", Args::Text, evt, kHidden},
        {"GET_CONNECTION_IP_AS_STRING", Args::Text, connectionIp, kHidden},
        {"GET_SSL_PEER_INFO_STRING", Args::Text, sslPeerInfo, kHidden},
        {"DELETE_CONFIG_ON_EXIT", Args::None, deleteConfigOnExit, kHidden},
    };
    return table;
}

wxString IPCServer::executeRequest(const wxString& request, SyncClass& sync)
{
    const CommandText text = CommandText::parse(request);
    const std::vector<Command>& table = commands();
    // Exact match on the trimmed, upper-cased first field, so "list" finds LIST but "STOP  USING"
    // with two spaces finds nothing.
    auto row = std::find_if(table.begin(), table.end(), [&text](const Command& c) { return text.name == c.name; });
    // The refusal quotes the request as it arrived.
    if (row == table.end())
        return wxString::Format("ERROR: Unknown IPC request \"%s\"", request);
    Request r{*this, *application, text, sync};
    // Address rows are refused before the handler runs. The two kinds differ only in the error's
    // casing, so STOP USING answers "invalid address" in lower case.
    if ((row->args == Args::Address || row->args == Args::AddressLower) &&
        !parseAddress(text.field2, r.address, r.connectionId))
        return row->args == Args::Address ? "ERROR: Invalid address" : "ERROR: invalid address";
    return row->handler(r);
}

wxString IPCServer::getHelpText()
{
    // argv[0] names the program in the examples. Without an application or arguments, the fixed
    // name is used.
    wxString program = wxTheApp && wxTheApp->argc > 0 ? wxString(wxTheApp->argv[0]) : wxString("zkcl");
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     kDisplayTitle, kVersion);
    for (const Command& c : commands()) {
        const HelpLine& h = c.help;
        // Rows marked kHidden have a null description and are left out of HELP.
        if (!h.description)
            continue;
        // A toggle line offers the opposite of what is in force: with auto-find on, "Turn
        // auto-find %s" reads "Turn auto-find off".
        wxString description = h.isOn ? wxString::Format(h.description, onOff(!h.isOn(*application)))
                                       : wxString(h.description);
        text << wxString::Format("%s:\n    %s\n", description, h.form);
    }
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
    text << wxString::Format("\nAuto-Find currently %s\n", onOff(autoFindOn(*a)));
    text << wxString::Format("Auto-Use All currently %s\n", onOff(autoUseAllOn(*a)));
    text << wxString::Format("Reverse Lookup currently %s\n", onOff(reverseLookupOn(*a)));
    text << wxString::Format("Reverse SSL Lookup currently %s\n", onOff(sslReverseLookupOn(*a)));
    text << wxString::Format("%s %s running as a service", kDisplayTitle, isService ? "is" : "not");
    return text;
}

wxString IPCServer::getDeviceInfoText(const wxString& text)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    // A bad address answers "ERROR: invalid address", while an unknown connection or device
    // answers an empty text.
    if (!parseAddress(text, address, connectionId))
        return "ERROR: invalid address";
    // Locked only after parsing, since parseAddress takes dataMutex itself for a dotted address
    // and wxMutex does not nest.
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
        // Names must match case-blind and in full.
        if (c.serverName.length() != name.length() || c.serverName.CmpNoCase(name) != 0)
            continue;
        // Peer details are looked up only for a secure connection; otherwise the report gets an
        // empty text.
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
    // A missing eventId gives id 0.
    int id = idText ? static_cast<int>(AddressForms::decimalValue(Utf8Text::decode(idText))) : 0;
    const wxString name = Utf8Text::decode(root->Name());
    // Only an element named in kEvtClasses counts as a record class.
    const char* const* known = std::find_if(std::begin(kEvtClasses), std::end(kEvtClasses),
                                            [&name](const char* accepted) { return name == accepted; });
    // Any other element name becomes the empty class, so fits is asked whether the id carries no
    // record.
    const wxString recordClass = known != std::end(kEvtClasses) ? wxString(*known) : wxString();
    // A receiver reads the one record class its id carries; anything else never reaches it.
    if (!EventPayloadTable::fits(id, recordClass)) {
        const char* expected = EventPayloadTable::recordClassOf(id);
        // The log line names both the record class the id expects and the one that came.
        zkLogError("EVT refused: event %d carries %s, not %s", id, *expected ? expected : "no record",
                   recordClass.empty() ? wxString("no record") : recordClass);
        return wxString::Format("ERROR: event %d does not carry %s", id,
                                recordClass.empty() ? wxString("an empty payload") : recordClass);
    }
    // The event is made only after the check, so a refused record allocates nothing.
    wxThreadEvent* ev = new wxThreadEvent(wxEVT_THREAD, id);
    // The accepted name is found again. An element outside the list (allowed only for an id that
    // carries no record) matches nothing, and the event goes out bare.
    for (const char* accepted : kEvtClasses) {
        if (name != accepted)
            continue;
        SerializablePayload* record = SerializablePayload::createByName(name);
        if (record) {
            // The record is given the whole XML text received, then copied into the event before
            // the temporary is deleted.
            record->deserialize(xml);
            record->storeIn(*ev);
            delete record;
        }
        break;
    }
    // wxQueueEvent takes ownership of the event. The OK therefore means queued to the application
    // object, not yet handled.
    wxQueueEvent(application->app, ev);
    return "OK";
}
