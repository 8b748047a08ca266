// LocalApplication's device-use handlers: the server and device table, use and stop-use
// requests, bind and unbind results with the failure policy, the auto-use rules, device
// passwords, client hooks and custom events.
//
// Every handler runs on the main thread and holds dataMutex from its first table lookup
// to its end (settings reads and writes included; configMutex is taken inside it). Hook
// commands run on the hook runner's thread, with what follows them (a bind, an unbind). A helper named ...Locked expects dataMutex held by its caller and never
// takes it again: wx mutexes are not recursive.
#include "app/LocalApplication.h"
#include "app/ThreadLog.h"
#include "driver/ClientDriver.h"

#include "app/ConfigStore.h"
#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/ThreadStart.h"
#include "connection/Connection.h"
#include "connection/ConnectionManager.h"
#include "connection/Transport.h"
#include "control/AddressForms.h"
#include "control/IPCServer.h"
#include "deviceuse/BindFailurePolicy.h"
#include "deviceuse/CustomEventText.h"
#include "deviceuse/DeviceUseKeys.h"
#include "deviceuse/UseRequestPolicy.h"
#include "driver/AddressTable.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/BindAckEvent.h"
#include "records/MessageBoxEvent.h"
#include "records/RequestDevicePasswordPayload.h"
#include "records/PortPowerControlPayload.h"
#include "records/StringPayload.h"
#include "records/ToggleAutoUsePayload.h"
#include "records/UnbindAckEvent.h"
#include "resources/Resources.h"

#include <wx/log.h>

#include <chrono>
#include <thread>

namespace {

QualifiedAddressPayload qualifiedAddress(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    return p;
}

struct Found {
    ConnectionState* connection = nullptr;
    DeviceEvent* device = nullptr;
};

Found findLocked(LocalApplication& a, uint32_t address, uint16_t connectionId)
{
    Found f;
    auto it = a.connectionStates.find(connectionId);
    if (it == a.connectionStates.end())
        return f;
    f.connection = it->second.get();
    f.device = f.connection->findDevice(address, connectionId);
    return f;
}

CustomEventText::Device customEventDevice(const DeviceEvent& device)
{
    CustomEventText::Device d;
    d.idVendor = device.idVendor;
    d.idProduct = device.idProduct;
    d.address = device.address;
    d.serverSerial = device.serverSerial;
    return d;
}

wxString serverPartLocked(LocalApplication& a, const ConnectionState& c)
{
    if (!c.connectionEvent)
        return wxString();
    const ConnectionEvent& e = *c.connectionEvent;
    return a.qualifiedServerName(e.serverName, e.serverSerial, e.interfaceName);
}

// A hook command as stored: the store's own "$VAR" expansion is off for it, so the
// shell alone reads the command and a quoted server text stays quoted.
bool readHookCommand(LocalApplication& a, const wxString& key, wxString& command)
{
    return a.withConfig([&](wxConfigBase* c) {
        if (!c)
            return false;
        bool was = c->IsExpandingEnvVars();
        c->SetExpandEnvVars(false);
        bool ok = c->Read(key, &command);
        c->SetExpandEnvVars(was);
        return ok;
    });
}

// The hooks of `moment` whose keys exist: all of them, or only the first.
std::vector<ClientHookRunner::Hook> hooksLocked(LocalApplication& a, DeviceUseKeys::HookMoment moment,
                                                const wxString& serverPart, const DeviceEvent& d, bool every)
{
    std::vector<ClientHookRunner::Hook> out;
    for (const wxString& key : DeviceUseKeys::hookKeys(moment, serverPart, d.idVendor, d.idProduct, d.address)) {
        wxString command;
        if (!readHookCommand(a, key, command))
            continue;
        out.push_back({key, command});
        if (!every)
            break;
    }
    return out;
}

// Hands hooks and what follows them to the hook runner: they run off the main thread, in
// the order of all requests, so a stop never overtakes a use still waiting for its hooks.
// False when the runner refused the job (nothing ran); the refusal is logged at a
// bounded rate.
// `what` names the request and `outcome` what becomes of it then, for that line.
bool runHooksThen(LocalApplication& a, std::vector<ClientHookRunner::Hook> hooks, ClientHookRunner::Then then,
                  uint32_t address, uint16_t connectionId, const char* what, const char* outcome)
{
    if (a.clientHooks && a.clientHooks->submit(std::move(hooks), std::move(then)))
        return true;
    const NoticeLimiter::Decision d = a.useRequestLog.admit(NoticeLimiter::Clock::now());
    if (d.droppedBefore)
        zkLogWarning("%u more client hook jobs refused (more than %u a second)", unsigned(d.droppedBefore),
                     unsigned(NoticeLimiter::kPerSecond));
    if (d.show)
        zkLogWarning("Client hooks busy: %s of device %u on connection %u %s", what, unsigned(address),
                     unsigned(connectionId), outcome);
    return false;
}

std::array<bool, DeviceUseKeys::RuleLevelCount> readRulesLocked(LocalApplication& a, const wxString& serverPart,
                                                                 const DeviceEvent& d)
{
    std::array<bool, DeviceUseKeys::RuleLevelCount> on{};
    DeviceUseKeys::RuleKeys keys = DeviceUseKeys::ruleKeys(serverPart, d.idProduct, d.idVendor, d.address);
    for (size_t i = 0; i < keys.size(); ++i) {
        wxString value;
        on[i] = a.readConfigString(keys[i], value) && value == "1";
    }
    return on;
}

wxString passwordKey(const wxString& serverPart, uint32_t address)
{
    return wxString::Format("%s.%u", serverPart, unsigned(address));
}

wxString presavedPasswordLocked(LocalApplication& a, uint32_t address, uint16_t connectionId)
{
    auto it = a.connectionStates.find(connectionId);
    if (it == a.connectionStates.end())
        return wxString();
    wxString part = serverPartLocked(a, *it->second);
    if (part.empty())
        return wxString();
    return a.passwordStoreLocked().find(passwordKey(part, address));
}

void startDelayedUse(uint32_t address, uint16_t connectionId, int seconds)
{
    std::string failure;
    if (!ThreadStart::startDetached(
            [address, connectionId, seconds] { LocalApplication::delayedUseThreadRoutine(address, connectionId, seconds); },
            &failure))
        zkLogError("Could not start a delayed use of device %u on connection %u: no thread could be made (%s)",
                   unsigned(address), unsigned(connectionId), failure);
}

// Uses the device at once, or after "/General/AutoUseDelaySec" seconds.
void useNowOrLater(LocalApplication& a, uint32_t address, uint16_t connectionId)
{
    wxString text;
    a.readConfigStringDefault("/General/AutoUseDelaySec", text, "0");
    int delay = BindFailurePolicy::autoUseDelaySeconds(text);
    if (delay != 0)
        startDelayedUse(address, connectionId, delay);
    else
        EventBus::postPayload(EVT_USE_DEVICE, qualifiedAddress(address, connectionId));
}

// Removes the first element equal to the device; true when there was one.
bool takeFirst(std::list<QualifiedAddressPayload>& list, uint32_t address, uint16_t connectionId)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->address == address && it->connectionId == connectionId) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

// A translated text with each "%s" replaced, in order, by the next value. Values are
// inserted as they are: a "%s" inside a value is never read as another placeholder.
wxString fillPlaceholders(const wxString& pattern, std::initializer_list<wxString> values)
{
    wxString out;
    auto next = values.begin();
    for (size_t i = 0; i < pattern.length(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.length() && pattern[i + 1] == 's' && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

void postErrorBox(const wxString& text)
{
    EventBus::postPayload(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, MessageBoxEvent::kStyleError));
}

// An error box a server's answers can repeat at will; the box is a log line here.
void postServerCausedBox(LocalApplication& a, const wxString& text)
{
    if (a.peerLog.admit(text, wxLOG_Message))
        postErrorBox(text);
}

// "ERROR_USING_DEVICE" with no detail: without the line end meant to lead to one.
wxString errorUsingDeviceText()
{
    wxString text = fillPlaceholders(translate("ERROR_USING_DEVICE"), {wxString()});
    return text.Trim();
}

// The throttled kind of a line about one device.
wxString deviceLineKind(const char* what, uint32_t address, uint16_t connectionId)
{
    return wxString::Format("%s (device %u of connection %u)", what, unsigned(address), unsigned(connectionId));
}

// The auto-use decisions for a device report, after the table took the record.
void autoUseOnDeviceReportLocked(LocalApplication& a, const ConnectionState& c, const DeviceEvent& r)
{
    if (!r.isPresent())
        return;
    if (r.isInUse()) {
        takeFirst(a.pendingUses, r.address, r.connectionId);
        return;
    }
    auto on = readRulesLocked(a, serverPartLocked(a, c), r);
    bool ruleApplies = false;
    for (bool b : on)
        ruleApplies = ruleApplies || b;
    if (!ruleApplies) {
        if (takeFirst(a.pendingUses, r.address, r.connectionId))
            EventBus::postPayload(EVT_USE_DEVICE, qualifiedAddress(r.address, r.connectionId));
        return;
    }
    wxString text;
    a.readConfigStringDefault("/General/AutoUseDelaySec", text, "0");
    int delay = BindFailurePolicy::autoUseDelaySeconds(text);
    if (a.peerLog.admit(deviceLineKind("Auto-use fired", r.address, r.connectionId), wxLOG_Message))
        zkLogMessage("Auto-use fired for device %u of server %s, use in %d s", unsigned(r.address),
                     serverPartLocked(a, c), delay);
    if (delay != 0)
        startDelayedUse(r.address, r.connectionId, delay);
    else if (takeFirst(a.kickedOffDevices, r.address, r.connectionId))
        startDelayedUse(r.address, r.connectionId, 3);  // let the party that took it settle
    else
        EventBus::postPayload(EVT_USE_DEVICE, qualifiedAddress(r.address, r.connectionId));
}

// A stop without hooks, still in order behind any use whose hooks are running.
void postStopInOrder(LocalApplication& a, uint32_t address, uint16_t connectionId)
{
    const QualifiedAddressPayload stop = qualifiedAddress(address, connectionId);
    auto unbind = [stop] { EventBus::postPayload(EVT_PERFORM_STOP_USING_DEVICE, stop); };
    if (!a.clientHooks || !a.clientHooks->submit({}, unbind))
        unbind();
}

// Ends the waiting uses of the devices that `selected` (address, connection id) picks;
// how many deferred uses went. dataMutex held.
template <class Selected>
size_t endWaitingUsesLocked(LocalApplication& a, Selected selected)
{
    const size_t before = a.pendingUses.size();
    a.pendingUses.remove_if([&](const QualifiedAddressPayload& p) { return selected(p.address, p.connectionId); });
    for (const auto& u : a.usesUnderWay)
        if (selected(AddressTable::addressOf(u.first), AddressTable::connectionOf(u.first)))
            a.usesStopped.insert(u.first);
    return before - a.pendingUses.size();
}

// STOP USING ALL: whether the server of `e` is selected by `text`.
bool serverSelected(const wxString& text, const ConnectionEvent& e)
{
    if (text.empty())
        return true;
    if (AddressForms::isWaypostAddress(text))
        return false;
    const AddressForms::HostPortText s = AddressForms::splitAtLastColon(text);
    if (!s.hasColon)
        return text == e.host;
    const wxString &host = s.host, &portText = s.port;
    if (portText.empty() || portText.length() > 10)
        return false;
    unsigned long port = 0;
    for (wxUniChar c : portText) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + (c.GetValue() - '0');
    }
    return host == e.host && port == static_cast<unsigned long>(static_cast<uint32_t>(e.port));
}

}  // namespace

// ---- connection details ---------------------------------------------------------------

wxString LocalApplication::getConnectionIPAsString(uint16_t connectionId)
{
    if (!connectionManager)
        return wxString();
    return connectionManager->getConnectionIPAsString(connectionId);
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t connectionId)
{
    if (!connectionManager)
        return wxString();
    wxMutexLocker lock(connectionManager->mutex);
    auto it = connectionManager->connections.find(connectionId);
    if (it == connectionManager->connections.end() || !it->second || !it->second->transport)
        return wxString();
    return it->second->transport->getPeerCertificateInfo();
}

// ---- shared helpers -----------------------------------------------------------------------

wxString LocalApplication::qualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                               const wxString& interfaceName)
{
    return DeviceUseKeys::serverPart(serverName, serverSerial, interfaceName, qualifyByName, qualifyByInterface);
}

wxString LocalApplication::getPresavedPassword(uint32_t address, uint16_t connectionId)
{
    wxMutexLocker lock(dataMutex);
    return presavedPasswordLocked(*this, address, connectionId);
}

void LocalApplication::delayedUseThreadRoutine(uint32_t address, uint16_t connectionId, int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    EventBus::postPayload(EVT_USE_DEVICE, qualifiedAddress(address, connectionId));
}

// ---- the server and device table ---------------------------------------------------------

void LocalApplication::handleConnectionState(wxThreadEvent& ev)
{
    ev.Skip();
    ConnectionEvent record;
    if (!EventBus::payload(ev, record))
        return;
    wxMutexLocker lock(dataMutex);
    auto it = connectionStates.find(record.connectionId);
    if (it != connectionStates.end())
        it->second->connectionEvent.reset();
    if (record.isOpen()) {
        if (it == connectionStates.end())
            it = connectionStates.emplace(record.connectionId, std::make_unique<ConnectionState>()).first;
        it->second->connectionEvent = std::make_unique<ConnectionEvent>(record);
        return;
    }
    if (it != connectionStates.end())
        connectionStates.erase(it);
    uint16_t id = record.connectionId;
    pendingUses.remove_if([id](const QualifiedAddressPayload& p) { return p.connectionId == id; });
    kickedOffDevices.remove_if([id](const QualifiedAddressPayload& p) { return p.connectionId == id; });
    for (auto u = usesUnderWay.begin(); u != usesUnderWay.end();) {
        if (AddressTable::connectionOf(u->first) == id)
            u = usesUnderWay.erase(u);
        else
            ++u;
    }
    for (auto u = usesStopped.begin(); u != usesStopped.end();) {
        if (AddressTable::connectionOf(*u) == id)
            u = usesStopped.erase(u);
        else
            ++u;
    }
    devicePasswords.remove_if([id](const DevicePassword& p) { return p.connectionId == id; });
    usePasswords.remove_if([id](const DevicePassword& p) { return p.connectionId == id; });
    for (auto s = presavedPasswordSent.begin(); s != presavedPasswordSent.end();) {
        if (AddressTable::connectionOf(*s) == id)
            s = presavedPasswordSent.erase(s);
        else
            ++s;
    }
}

void LocalApplication::handleDeviceInfo(wxThreadEvent& ev)
{
    ev.Skip();
    DeviceEvent record;
    if (!EventBus::payload(ev, record))
        return;
    wxMutexLocker lock(dataMutex);
    auto it = connectionStates.find(record.connectionId);
    if (it == connectionStates.end())
        return;
    it->second->applyDeviceRecord(record);
    autoUseOnDeviceReportLocked(*this, *it->second, record);
}

// ---- use and stop-use -----------------------------------------------------------------------

void LocalApplication::setUsePassword(uint32_t address, uint16_t connectionId, const wxString& password)
{
    wxMutexLocker lock(dataMutex);
    for (DevicePassword& p : usePasswords)
        if (p.address == address && p.connectionId == connectionId) {
            p.password = password;
            return;
        }
    usePasswords.push_back({address, connectionId, password});
}

void LocalApplication::handleUseDevice(wxThreadEvent& ev)
{
    QualifiedAddressPayload request;
    if (!EventBus::payload(ev, request))
        return;
    const uint32_t address = request.address;
    const uint16_t connectionId = request.connectionId;
    const uint64_t key = AddressTable::deviceKey(connectionId, address);
    // A password given with the use goes in its one bind: a plain bind first would be
    // refused and run the failure policy (rules switched off, retries).
    wxString password;
    {
        wxMutexLocker lock(dataMutex);
        for (auto p = usePasswords.begin(); p != usePasswords.end(); ++p)
            if (p->address == address && p->connectionId == connectionId) {
                password = p->password;
                usePasswords.erase(p);
                break;
            }
    }
    if (!startClientDriver()) {
        // The user has been told; nothing will be attached, so a waiting USE fails now.
        ClientDriver::postAttachResult(address, connectionId, false);
        return;
    }
    using Clock = UseRequestPolicy::Clock;
    std::vector<ClientHookRunner::Hook> hooks;
    {
        wxMutexLocker lock(dataMutex);
        Found f = findLocked(*this, address, connectionId);
        auto underWay = usesUnderWay.find(key);
        UseRequestPolicy::Input in;
        in.deviceListed = f.device != nullptr;
        in.inUse = f.device && f.device->isInUse();
        in.boundHere = f.device && f.device->isBoundToThisClient();
        in.underWay = underWay != usesUnderWay.end() &&
                      UseRequestPolicy::stillUnderWay(underWay->second, Clock::now());
        in.withPassword = !password.empty();
        const UseRequestPolicy::Outcome outcome = UseRequestPolicy::decide(in);
        // Asked for again after a stop: the server's "wait" for the use on its way counts.
        if (outcome == UseRequestPolicy::Outcome::Start || outcome == UseRequestPolicy::Outcome::UnderWay)
            usesStopped.erase(key);
        // Nothing new for a device held here or on its way: a server that asks again and
        // again costs a table lookup, not a hook run and a bind each time.
        if (outcome != UseRequestPolicy::Outcome::Start)
            return;
        usesUnderWay[key] = UseRequestPolicy::kHooksRunning;
        hooks = hooksLocked(*this, DeviceUseKeys::BeforeBind, serverPartLocked(*this, *f.connection), *f.device,
                            true);
    }
    LocalApplication* app = this;
    auto bind = [app, key, address, connectionId, password] {
        {
            // From here the wait for the server's answer counts (the hook runner's
            // thread; dataMutex is never held while a job is handed over).
            wxMutexLocker lock(app->dataMutex);
            auto it = app->usesUnderWay.find(key);
            if (it != app->usesUnderWay.end() && it->second == UseRequestPolicy::kHooksRunning)
                it->second = Clock::now();
        }
        // The bridge attaches only devices this client asked for; registered when the
        // bind goes out, however long the hooks took.
        if (ClientDriver* driver = app->clientDriver.current())
            driver->registerRequestedUse(connectionId, address);
        if (password.empty())
            EventBus::postPayload(EVT_PERFORM_USE_DEVICE, qualifiedAddress(address, connectionId));
        else
            EventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD,
                                  AddressConnIdStringPayload(address, connectionId, password));
    };
    // Handed over without dataMutex: with nothing ahead, the bind is posted at once here.
    // A use whose before-bind hooks cannot run is not requested: they may prepare it.
    if (!runHooksThen(*this, std::move(hooks), bind, address, connectionId, "use", "not requested")) {
        wxMutexLocker lock(dataMutex);
        usesUnderWay.erase(key);
    }
}

void LocalApplication::handleStopUsingDevice(wxThreadEvent& ev)
{
    QualifiedAddressPayload request;
    if (!EventBus::payload(ev, request))
        return;
    wxMutexLocker lock(dataMutex);
    Found f = findLocked(*this, request.address, request.connectionId);
    const bool bound = f.device && f.device->isBoundToThisClient();
    // Rules that would take the device straight back are switched off first; a rule the
    // store keeps on would, so then the device stays in use, and so do the uses waiting
    // for it.
    if (bound && !storeSettings(stopUsingChangesLocked(request.address, request.connectionId)))
        return;
    // In every mode: a use that waits for the device would take it back once it is free.
    endWaitingUsesLocked(request.address, request.connectionId);
    // Gone from a server we are connected to: nothing is in use, and no record will come.
    if (f.connection && !f.device && ipcServer)
        ipcServer->confirmNotInUse(request.address, request.connectionId);
    if (!bound && !adminMode && !daemonMode)
        return;
    std::vector<ClientHookRunner::Hook> hooks;
    if (f.device)
        hooks = hooksLocked(*this, DeviceUseKeys::BeforeUnbind, serverPartLocked(*this, *f.connection), *f.device,
                            false);
    const QualifiedAddressPayload stop = qualifiedAddress(request.address, request.connectionId);
    auto unbind = [stop] { EventBus::postPayload(EVT_PERFORM_STOP_USING_DEVICE, stop); };
    // A stop is never lost: without room for its hook it goes at once.
    if (!runHooksThen(*this, std::move(hooks), unbind, stop.address, stop.connectionId, "stop",
                      "requested without its hook"))
        unbind();
}

bool LocalApplication::endWaitingUsesLocked(uint32_t address, uint16_t connectionId)
{
    return ::endWaitingUsesLocked(*this, [address, connectionId](uint32_t a, uint16_t c) {
               return a == address && c == connectionId;
           }) != 0;
}

void LocalApplication::handleStopUsingAllLocal(wxThreadEvent&)
{
    wxMutexLocker lock(dataMutex);
    ::endWaitingUsesLocked(*this, [](uint32_t, uint16_t) { return true; });
    for (const auto& entry : connectionStates) {
        const ConnectionState& c = *entry.second;
        if (!c.connectionEvent)
            continue;
        for (const DeviceEvent& d : c.devices)
            if (d.isPresent() && d.isBoundToThisClient())
                postStopInOrder(*this, d.address, c.connectionEvent->connectionId);
    }
}

void LocalApplication::handleStopUsingAll(wxThreadEvent& ev)
{
    StringPayload request;
    if (!EventBus::payload(ev, request))
        return;
    wxMutexLocker lock(dataMutex);
    for (const auto& entry : connectionStates) {
        const ConnectionState& c = *entry.second;
        if (!c.connectionEvent || !serverSelected(request.string, *c.connectionEvent))
            continue;
        const uint16_t id = c.connectionEvent->connectionId;
        ::endWaitingUsesLocked(*this, [id](uint32_t, uint16_t connectionId) { return connectionId == id; });
        for (const DeviceEvent& d : c.devices)
            if (d.isPresent())
                postStopInOrder(*this, d.address, c.connectionEvent->connectionId);
    }
}

void LocalApplication::handleDeferUse(wxThreadEvent& ev)
{
    QualifiedAddressPayload request;
    if (!EventBus::payload(ev, request))
        return;
    wxMutexLocker lock(dataMutex);
    const uint64_t key = AddressTable::deviceKey(request.connectionId, request.address);
    // The server has answered the bind: the use waits in pendingUses now, and the use
    // that a free report brings back must not be taken for this one.
    usesUnderWay.erase(key);
    // Stopped while the bind was on its way: the stop came last, nothing waits.
    if (usesStopped.erase(key))
        return;
    pendingUses.push_back(qualifiedAddress(request.address, request.connectionId));
}

// ---- bind and unbind results ----------------------------------------------------------------

void LocalApplication::handleBindAck(wxThreadEvent& ev)
{
    BindAckEvent ack;
    if (!EventBus::payload(ev, ack))
        return;
    {
        wxMutexLocker lock(dataMutex);
        const uint64_t key = AddressTable::deviceKey(ack.connectionId, ack.address);
        usesUnderWay.erase(key);
        usesStopped.erase(key);
    }
    if (ack.result == BindFailurePolicy::Bound)
        handleBindAckSucceeded(ack);
    else
        handleBindAckFailed(ack);
}

void LocalApplication::handleBindAckSucceeded(const BindAckEvent& ack)
{
    if (ack.address == 0)
        return;
    wxMutexLocker lock(dataMutex);
    Found f = findLocked(*this, ack.address, ack.connectionId);
    wxString part = f.connection ? serverPartLocked(*this, *f.connection) : wxString();
    if (f.device)
        runHooksThen(*this, hooksLocked(*this, DeviceUseKeys::AfterBind, part, *f.device, false), nullptr,
                     ack.address, ack.connectionId, "bind", "runs no hook");
    for (auto it = devicePasswords.begin(); it != devicePasswords.end(); ++it) {
        if (it->address != ack.address || it->connectionId != ack.connectionId)
            continue;
        // Remembered only once the server accepted it; dropped when the server has gone.
        if (!part.empty())
            passwordStoreLocked().add(passwordKey(part, ack.address), it->password);
        devicePasswords.erase(it);
        break;
    }
    presavedPasswordSent.erase(AddressTable::deviceKey(ack.connectionId, ack.address));
}

namespace {

// Carries out what a failed bind's decision reports: a box, a log line, the saved password
// sent, or a password asked for. dataMutex held.
void reportBindFailureLocked(LocalApplication& a, const BindAckEvent& ack, const BindFailurePolicy::Decision& d,
                             const Found& f, const wxString& saved, uint64_t key)
{
    switch (d.report) {
    case BindFailurePolicy::Report::None:
        break;
    case BindFailurePolicy::Report::ErrorBox:
        postServerCausedBox(a, errorUsingDeviceText());
        break;
    case BindFailurePolicy::Report::NotAuthorizedBox:
        postServerCausedBox(a, translate("NOT_AUTHORIZED"));
        break;
    case BindFailurePolicy::Report::UnauthorizedHubLog:
        if (a.peerLog.admit(deviceLineKind("Not authorized to use a device of an auto-used hub", ack.address,
                                           ack.connectionId),
                            wxLOG_Message))
            zkLogMessage("%s", fillPlaceholders(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"),
                                                {f.connection->connectionEvent->host, f.device->product}));
        break;
    case BindFailurePolicy::Report::SendSavedPassword:
        EventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD,
                              AddressConnIdStringPayload(ack.address, ack.connectionId, saved));
        if (a.peerLog.admit(deviceLineKind("Sending presaved password", ack.address, ack.connectionId),
                            wxLOG_Message))
            zkLogMessage("Sending presaved password for device %u on connection %u", unsigned(ack.address),
                         unsigned(ack.connectionId));
        a.presavedPasswordSent.insert(key);
        break;
    case BindFailurePolicy::Report::RequestPassword: {
        a.presavedPasswordSent.erase(key);
        RequestDevicePasswordPayload request;
        request.address = ack.address;
        request.connectionId = ack.connectionId;
        request.passwordWasWrong = d.passwordWasWrong;
        EventBus::postPayload(EVT_REQUEST_DEVICE_PASSWORD, request);
        break;
    }
    }
}

}  // namespace

void LocalApplication::handleBindAckFailed(const BindAckEvent& ack)
{
    if (ack.address == 0) {
        postServerCausedBox(*this, errorUsingDeviceText());
        return;
    }
    wxMutexLocker lock(dataMutex);
    Found f = findLocked(*this, ack.address, ack.connectionId);
    wxString part = f.connection ? serverPartLocked(*this, *f.connection) : wxString();
    const uint64_t key = AddressTable::deviceKey(ack.connectionId, ack.address);

    BindFailurePolicy::Input in;
    in.result = ack.result;
    in.deviceListed = f.device != nullptr;
    if (f.device)
        in.rulesOn = readRulesLocked(*this, part, *f.device);
    in.keepAutoUse = getConfigBool("/General/KeepAutoUse", false);
    wxString saved;
    if (ack.result == BindFailurePolicy::PasswordNeeded || ack.result == BindFailurePolicy::PasswordRefused)
        saved = presavedPasswordLocked(*this, ack.address, ack.connectionId);
    in.savedPasswordMaySend =
        BindFailurePolicy::savedPasswordMaySend(!saved.empty(), presavedPasswordSent.count(key) != 0, ack.result);

    BindFailurePolicy::Decision d = BindFailurePolicy::decide(in);

    if (d.retry != BindFailurePolicy::Retry::None) {
        wxString text;
        readConfigStringDefault("/General/RetryAutoUseDelaySec", text, "2");
        startDelayedUse(ack.address, ack.connectionId, BindFailurePolicy::retryDelaySeconds(text));
        const ConnectionEvent& c = *f.connection->connectionEvent;  // a covered device is listed
        const char* prefix = d.retry == BindFailurePolicy::Retry::AfterRefusal ? "(User/Pass failed) " : "";
        if (peerLog.admit(deviceLineKind("Retrying to use a device", ack.address, ack.connectionId), wxLOG_Message))
            zkLogMessage("%sRetrying to use device at address %u on server %s (%s:%u), the previous bind failed with "
                         "an error (see server log)",
                         prefix, unsigned(ack.address), c.serverName, c.host, unsigned(c.port));
        return;
    }

    if (f.device) {
        DeviceUseKeys::RuleKeys keys =
            DeviceUseKeys::ruleKeys(part, f.device->idProduct, f.device->idVendor, f.device->address);
        for (size_t i = 0; i < keys.size(); ++i)
            if (d.zeroKeys[i])
                writeConfigString(keys[i], "0");
    }

    reportBindFailureLocked(*this, ack, d, f, saved, key);
}

void LocalApplication::handleUnbindAck(wxThreadEvent& ev)
{
    UnbindAckEvent ack;
    if (!EventBus::payload(ev, ack))
        return;
    wxMutexLocker lock(dataMutex);
    Found f = findLocked(*this, ack.address, ack.connectionId);
    if (!f.device)
        return;
    if (ack.result == UnbindAckEvent::kResultTakenByOther && f.device->isBoundToThisClient()) {
        if (peerLog.admit(deviceLineKind("You were just kicked off", ack.address, ack.connectionId), wxLOG_Message))
            zkLogMessage("You were just kicked off '%s'", f.device->product);
        kickedOffDevices.push_back(qualifiedAddress(ack.address, ack.connectionId));
    }
    runHooksThen(*this, hooksLocked(*this, DeviceUseKeys::AfterUnbind, serverPartLocked(*this, *f.connection),
                                    *f.device, false),
                 nullptr, ack.address, ack.connectionId, "unbind", "runs no hook");
}

// ---- auto-use rules -------------------------------------------------------------------------

namespace {

// Flips the device-level rule `own` and writes "0" to the other two device levels; a
// use follows only once the rules are stored.
void toggleDeviceLevel(LocalApplication& a, wxThreadEvent& ev, DeviceUseKeys::RuleLevel own)
{
    ToggleAutoUsePayload p;
    if (!EventBus::payload(ev, p))
        return;
    const std::vector<LocalApplication::SettingChange> changes = a.autoUseToggleChanges(own, p);
    if (!a.storeSettings(changes))
        return;
    if (changes.front().value == "1" && (p.state & DeviceEvent::StateInUse) == 0)
        useNowOrLater(a, p.address, p.connectionId);
}

// Every free device of `c` is used now or later.
void useFreeDevicesLocked(LocalApplication& a, const ConnectionState& c)
{
    for (const DeviceEvent& d : c.devices)
        if (!d.isInUse())
            useNowOrLater(a, d.address, c.connectionEvent->connectionId);
}

}  // namespace

wxString LocalApplication::toggledConfigValue(const wxString& key)
{
    wxString value;
    return readConfigString(key, value) && value == "1" ? "0" : "1";
}

std::vector<LocalApplication::SettingChange> LocalApplication::autoUseToggleChanges(int level,
                                                                                   const ToggleAutoUsePayload& p)
{
    const wxString part = qualifiedServerName(p.serverName, p.serverSerial, p.serverInterfaceName);
    const DeviceUseKeys::RuleKeys keys = DeviceUseKeys::ruleKeys(part, p.idProduct, p.idVendor, p.address);
    std::vector<SettingChange> changes{{keys[level], toggledConfigValue(keys[level])}};
    if (level == DeviceUseKeys::DevicePort || level == DeviceUseKeys::Device || level == DeviceUseKeys::Port)
        for (int other : {DeviceUseKeys::DevicePort, DeviceUseKeys::Device, DeviceUseKeys::Port})
            if (other != level)
                changes.push_back({keys[other], "0"});
    return changes;
}

std::vector<LocalApplication::SettingChange> LocalApplication::clearAutoUseChanges()
{
    const wxString group = "/AutoShare";
    std::vector<SettingChange> changes;
    withConfig([&](wxConfigBase* c) {
        if (!c)
            return;
        const ConfigStore* store = dynamic_cast<const ConfigStore*>(c);
        // The user's file: the store lists its own entries, not the global file's. Its
        // value of a locked rule is never read, so deleting it changes nothing.
        if (c->HasGroup(group)) {
            const wxString before = c->GetPath();
            c->SetPath(group);
            wxString name;
            long index = 0;
            for (bool more = c->GetFirstEntry(name, index); more; more = c->GetNextEntry(name, index))
                if (!store || !store->isLocked(group + "/" + name))
                    changes.push_back({group + "/" + name, wxString(), true});
            c->SetPath(before);
        }
        if (store)
            for (const auto& locked : store->lockedEntries(group))
                if (locked.second == "1")
                    changes.push_back({locked.first, wxString(), true});
    });
    return changes;
}

std::vector<LocalApplication::SettingChange> LocalApplication::stopUsingChangesLocked(uint32_t address,
                                                                                    uint16_t connectionId)
{
    std::vector<SettingChange> changes;
    Found f = findLocked(*this, address, connectionId);
    if (!f.device || !f.device->isBoundToThisClient())
        return changes;
    for (const wxString& key : DeviceUseKeys::ruleKeys(serverPartLocked(*this, *f.connection), f.device->idProduct,
                                                       f.device->idVendor, f.device->address)) {
        wxString value;
        if (readConfigString(key, value) && value == "1")
            changes.push_back({key, "0"});
    }
    return changes;
}

std::vector<LocalApplication::SettingChange> LocalApplication::customEventChanges(uint32_t address,
                                                                                uint16_t connectionId,
                                                                                const wxString& text)
{
    std::vector<SettingChange> changes;
    if (!CustomEventText::isHookDefinition(text))
        return changes;
    wxMutexLocker lock(dataMutex);
    Found f = findLocked(*this, address, connectionId);
    if (!f.device)
        return changes;
    SettingChange change;
    if (hookChange(CustomEventText::hookDefinition(text, customEventDevice(*f.device)), change))
        changes.push_back(change);
    return changes;
}

bool LocalApplication::hookChange(const wxString& definition, SettingChange& change)
{
    const int eq = definition.Find('=');
    if (eq == wxNOT_FOUND)
        return false;
    const wxString name = definition.Left(eq), value = definition.Mid(eq + 1);
    change.key = name.Upper().StartsWith("ONCLIENT") ? "/Events/" + name : name;
    change.remove = value == "REMOVE";
    change.value = change.remove ? wxString() : value;
    return true;
}

bool LocalApplication::deviceTogglePayload(uint32_t address, uint16_t connectionId, ToggleAutoUsePayload& p)
{
    wxMutexLocker lock(dataMutex);
    Found f = findLocked(*this, address, connectionId);
    if (!f.device)
        return false;
    p.serverSerial = f.device->serverSerial;
    if (f.connection->connectionEvent) {
        p.serverName = f.connection->connectionEvent->serverName;
        p.serverInterfaceName = f.connection->connectionEvent->interfaceName;
    }
    p.idProduct = f.device->idProduct;
    p.idVendor = f.device->idVendor;
    p.address = f.device->address;
    p.connectionId = f.device->connectionId;
    p.state = f.device->state;
    return true;
}

bool LocalApplication::serverTogglePayload(const wxString& name, ToggleAutoUsePayload& p)
{
    wxMutexLocker lock(dataMutex);
    for (const auto& entry : connectionStates) {
        const ConnectionEvent* c = entry.second->connectionEvent.get();
        if (!c || c->serverName != name)
            continue;
        p.serverSerial = c->serverSerial;
        p.serverName = c->serverName;
        p.serverInterfaceName = c->interfaceName;
        return true;
    }
    return false;
}

void LocalApplication::postToggleAutoUse(uint32_t address, uint16_t connectionId, int eventId)
{
    ToggleAutoUsePayload p;
    if (deviceTogglePayload(address, connectionId, p))
        EventBus::postPayload(eventId, p);
}

void LocalApplication::handleAutoUseDevicePort(wxThreadEvent& ev)
{
    QualifiedAddressPayload p;
    if (EventBus::payload(ev, p))
        postToggleAutoUse(p.address, p.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void LocalApplication::handleAutoUseDevice(wxThreadEvent& ev)
{
    QualifiedAddressPayload p;
    if (EventBus::payload(ev, p))
        postToggleAutoUse(p.address, p.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE);
}

void LocalApplication::handleAutoUsePort(wxThreadEvent& ev)
{
    QualifiedAddressPayload p;
    if (EventBus::payload(ev, p))
        postToggleAutoUse(p.address, p.connectionId, EVT_TOGGLE_AUTO_USE_PORT);
}

void LocalApplication::handleAutoUseHub(wxThreadEvent& ev)
{
    ToggleAutoUsePayload p;
    if (serverTogglePayload(ev.GetString(), p))
        EventBus::postPayload(EVT_TOGGLE_AUTO_USE_SERVER, p);
}

void LocalApplication::handleToggleAutoUseDevicePort(wxThreadEvent& ev)
{
    toggleDeviceLevel(*this, ev, DeviceUseKeys::DevicePort);
}

void LocalApplication::handleToggleAutoUseDevice(wxThreadEvent& ev)
{
    toggleDeviceLevel(*this, ev, DeviceUseKeys::Device);
}

void LocalApplication::handleToggleAutoUsePort(wxThreadEvent& ev)
{
    toggleDeviceLevel(*this, ev, DeviceUseKeys::Port);
}

void LocalApplication::handleToggleAutoUseServer(wxThreadEvent& ev)
{
    ToggleAutoUsePayload p;
    if (!EventBus::payload(ev, p))
        return;
    const std::vector<SettingChange> changes = autoUseToggleChanges(DeviceUseKeys::Server, p);
    if (!storeSettings(changes) || changes.front().value != "1")
        return;
    wxMutexLocker lock(dataMutex);
    for (const auto& entry : connectionStates) {
        const ConnectionEvent* c = entry.second->connectionEvent.get();
        if (!c)
            continue;
        bool match = qualifyByName ? c->serverName == p.serverName : c->serverSerial == p.serverSerial;
        if (qualifyByInterface)
            match = match && c->interfaceName == p.serverInterfaceName;
        if (match)
            useFreeDevicesLocked(*this, *entry.second);
    }
}

void LocalApplication::handleToggleAutoUseAll(wxThreadEvent&)
{
    const std::vector<SettingChange> changes = autoUseToggleChanges(DeviceUseKeys::All, ToggleAutoUsePayload());
    if (!storeSettings(changes) || changes.front().value != "1")
        return;
    wxMutexLocker lock(dataMutex);
    for (const auto& entry : connectionStates)
        if (entry.second->connectionEvent)
            useFreeDevicesLocked(*this, *entry.second);
}

// ---- device passwords ------------------------------------------------------------------------

DevicePasswordStore& LocalApplication::passwordStoreLocked()
{
    const wxString earlier = "/General/PresavedPasswords";
    wxString flat;
    if (!readConfigString(earlier, flat))
        return *passwordStore;
    // The setting goes only once the store's file holds its pairs: a store that cannot be
    // written would lose them at the next start. The same text kept once is taken over
    // again only when a later save has written the store (quietly meanwhile).
    wxString why;
    const bool takenOver = presavedKept && flat == presavedKeptText
                               ? passwordStore->addAll({}, why)
                               : passwordStore->addAll(DevicePasswordStore::parsePresaved(flat), why);
    if (!takenOver) {
        if (!presavedKept || flat != presavedKeptText)
            zkLogWarning("Setting %s is kept: the device password store %s does not hold its passwords, %s", earlier,
                         wxString::FromUTF8(passwordStore->path().c_str()), why);
        presavedKept = true;
        presavedKeptText = flat;
        return *passwordStore;
    }
    presavedKept = false;
    presavedKeptText.clear();
    // Flushed at once: the clear-text copy leaves the file now, not at the next write.
    withConfig([&](wxConfigBase* c) {
        if (c && c->DeleteEntry(earlier, false))
            c->Flush();
    });
    return *passwordStore;
}

void LocalApplication::handleSaveDevicePassword(wxThreadEvent& ev)
{
    AddressConnIdStringPayload p;
    if (!EventBus::payload(ev, p))
        return;
    wxMutexLocker lock(dataMutex);
    auto mine = [&p](const DevicePassword& d) { return d.address == p.address && d.connectionId == p.connectionId; };
    if (!p.string.empty()) {
        for (DevicePassword& d : devicePasswords) {
            if (mine(d)) {
                d.password = p.string;
                return;
            }
        }
        devicePasswords.push_back({p.address, p.connectionId, p.string});
        return;
    }
    if (p.address == 0 && p.connectionId == 0) {
        passwordStoreLocked().clear();
        devicePasswords.clear();
        return;
    }
    for (auto it = devicePasswords.begin(); it != devicePasswords.end(); ++it) {
        if (mine(*it)) {
            devicePasswords.erase(it);
            break;
        }
    }
    auto it = connectionStates.find(p.connectionId);
    if (it == connectionStates.end())
        return;
    wxString part = serverPartLocked(*this, *it->second);
    if (!part.empty())
        passwordStoreLocked().removeFirst(passwordKey(part, p.address));
}

// ---- client hooks and custom events ---------------------------------------------------------

void LocalApplication::handleSetClientHook(wxThreadEvent& ev)
{
    AddressConnIdStringPayload p;
    if (!EventBus::payload(ev, p))
        return;
    SettingChange change;
    if (hookChange(p.string, change))
        storeSettings({change});
}

void LocalApplication::handleCustomEvent(wxThreadEvent& ev)
{
    AddressConnIdStringPayload p;
    if (!EventBus::payload(ev, p))
        return;
    wxMutexLocker lock(dataMutex);
    Found f = findLocked(*this, p.address, p.connectionId);
    if (!f.device)
        return;
    const wxString& t = p.string;
    const QualifiedAddressPayload device = qualifiedAddress(p.address, p.connectionId);
    auto portPower = [&](uint8_t on) {
        PortPowerControlPayload power;
        power.address = p.address;
        power.connectionId = p.connectionId;
        power.powerOn = on;
        EventBus::postPayload(EVT_PORT_POWER, power);
    };
    const CustomEventText::Device d = customEventDevice(*f.device);

    if (t == "power_cycle_port")
        EventBus::postPayload(EVT_POWER_CYCLE_PORT, device);
    else if (t == "claim_port")
        EventBus::postPayload(EVT_CLAIM_PORT, device);
    else if (t == "release_port")
        EventBus::postPayload(EVT_RELEASE_PORT, device);
    else if (t == "port=on")
        portPower(1);
    else if (t == "port=off")
        portPower(0);
    else if (CustomEventText::isHookDefinition(t))
        EventBus::postPayload(EVT_SET_CLIENT_HOOK, AddressConnIdStringPayload(p.address, p.connectionId,
                                                                             CustomEventText::hookDefinition(t, d)));
    else
        EventBus::postPayload(EVT_SEND_CUSTOM_EVENT, AddressConnIdStringPayload(p.address, p.connectionId,
                                                                               CustomEventText::serverEvent(t, d)));
}
