// LocalApplication's debug mode, port power cycle, discovery toggles and the small
// handlers of settings, renames, COM-port names and client commands.
//
// Every handler runs on the main thread. Rename and COM-port name hold dataMutex while
// they read the table; the debug toggle reads the connection manager's count under the
// manager's own mutex. The power-on thread only sleeps and posts.
#include "app/LocalApplication.h"
#include "app/ThreadLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/ThreadStart.h"
#include "connection/ConnectionManager.h"
#include "deviceuse/DebugLogExtract.h"
#include "lookup/LookupService.h"
#include "records/AddressConnIdStringPayload.h"
#include "records/ClearAutoUsePayload.h"
#include "records/IgnoreDevicePayload.h"
#include "records/MessageBoxEvent.h"
#include "records/PortPowerControlPayload.h"
#include "records/SetDebugLevelPayload.h"
#include "records/SetDeviceNicknamePayload.h"
#include "records/StringPayload.h"

#include <wx/app.h>
#include <wx/log.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

void postMessageBox(const wxString& text, long style)
{
    EventBus::postPayload(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, style));
}

void postPortPower(uint32_t address, uint16_t connectionId, uint8_t on)
{
    PortPowerControlPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.powerOn = on;
    EventBus::postPayload(EVT_PORT_POWER, p);
}

// The part after the first comma when `text`, upper-cased, starts with `prefix`.
bool commandAfter(const wxString& text, const char* prefix, wxString& rest)
{
    if (!text.Upper().StartsWith(prefix))
        return false;
    rest = text.AfterFirst(',');
    return true;
}

}  // namespace

// ---- debug mode ---------------------------------------------------------------------------------

size_t LocalApplication::managedConnectionCount()
{
    if (!connectionManager)
        return 0;
    wxMutexLocker lock(connectionManager->mutex);
    return connectionManager->connections.size();
}

void LocalApplication::handleToggleDebugMode(wxThreadEvent&)
{
    size_t count = managedConnectionCount();
    if (count == 0) {
        postMessageBox("Please connect to a server before using Debug Mode", MessageBoxEvent::kStyleError);
        return;
    }
    if (count > 1) {
        postMessageBox("Please connect to only *one* server before using Debug Mode", MessageBoxEvent::kStyleError);
        return;
    }
    if (!debugMode &&
        askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug "
                    "Mode?") != wxYES)
        return;
    if (!clientDriver.current())
        startClientDriver();  // without a bridge the level reaches no handler; the mode flips all the same
    debugMode = !debugMode;
    if (debugMode) {
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        debugStartMarker = wxString::Format("%llu", static_cast<unsigned long long>(micros));
    }
    SetDebugLevelPayload level;
    level.level = debugMode ? 1 : 0;
    level.startMarker = debugStartMarker;
    EventBus::postPayload(EVT_SET_DRIVER_DEBUG_LEVEL, level);
    if (!debugMode)
        EventBus::post(EVT_DEBUG_FINISHED);
}

void LocalApplication::handleDebugFinished(wxThreadEvent&)
{
    // Lets the bridge's end line reach the system log first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::sync();
    int err = DebugLogExtract::extractFile(debugSystemLogPath, debugExtractPath,
                                           std::string(debugStartMarker.utf8_str()));
    if (err != 0)
        fprintf(stderr, "Error %d at debug finished, %s", err, strerror(err));
    postMessageBox("Debugging information can be found on this machine in /tmp/quillfathom_driver.log",
                   MessageBoxEvent::kStyleInformation);
}

// ---- port power -----------------------------------------------------------------------------------

void LocalApplication::handlePowerCyclePort(wxThreadEvent& ev)
{
    QualifiedAddressPayload p;
    if (!EventBus::payload(ev, p))
        return;
    // The thread that powers the port on again comes first: without it the port stays on.
    std::string failure;
    const uint32_t address = p.address;
    const uint16_t connectionId = p.connectionId;
    if (!ThreadStart::startDetached(
            [address, connectionId] { LocalApplication::delayedPowerOnThreadRoutine(address, connectionId); },
            &failure)) {
        zkLogError("Could not power-cycle device %u on connection %u: no thread could be made (%s)",
                   unsigned(address), unsigned(connectionId), failure);
        return;
    }
    postPortPower(address, connectionId, 0);
}

void LocalApplication::delayedPowerOnThreadRoutine(uint32_t address, uint16_t connectionId)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    postPortPower(address, connectionId, 1);
}

// ---- discovery toggles --------------------------------------------------------------------------

namespace {

struct LookupSwitchRow {
    const char* key;
    std::vector<const char*> services;  // the first one tells whether the switch is on
};

const LookupSwitchRow& rowOf(LocalApplication::LookupSwitch which)
{
    static const LookupSwitchRow autoFind{"/General/AutoFind", {"Bonjour", "Bonjour SSL"}};
    static const LookupSwitchRow reverse{"/General/ReverseLookup", {"Reverse"}};
    static const LookupSwitchRow sslReverse{"/General/SSLReverseLookup", {"SSLReverse"}};
    switch (which) {
    case LocalApplication::LookupSwitch::AutoFind:
        return autoFind;
    case LocalApplication::LookupSwitch::Reverse:
        return reverse;
    case LocalApplication::LookupSwitch::SslReverse:
        break;
    }
    return sslReverse;
}

}  // namespace

void LocalApplication::handleAutofindOff(wxThreadEvent&)
{
    switchLookup(LookupSwitch::AutoFind, false);
}

// The toggles switch to the opposite of what runs, so that they go both ways whatever
// the setting reads.
void LocalApplication::handleToggleAutofind(wxThreadEvent&)
{
    switchLookup(LookupSwitch::AutoFind, !lookupOn(LookupSwitch::AutoFind));
}

void LocalApplication::handleToggleReverseLookup(wxThreadEvent&)
{
    switchLookup(LookupSwitch::Reverse, !lookupOn(LookupSwitch::Reverse));
}

void LocalApplication::handleToggleSslReverseLookup(wxThreadEvent&)
{
    switchLookup(LookupSwitch::SslReverse, !lookupOn(LookupSwitch::SslReverse));
}

bool LocalApplication::lookupOn(LookupSwitch which)
{
    const LookupSwitchRow& row = rowOf(which);
    if (connectionManager)
        for (LookupService* s : connectionManager->services())
            if (s->name == row.services.front())
                return s->isOn();
    return getConfigBool(row.key, which == LookupSwitch::AutoFind && autoFindOnStart);
}

bool LocalApplication::switchLookup(LookupSwitch which, bool on, wxString* failure)
{
    const LookupSwitchRow& row = rowOf(which);
    std::vector<SettingChange> change;
    if (getConfigBool(row.key, which == LookupSwitch::AutoFind && autoFindOnStart) != on)
        change.push_back({row.key, on ? "1" : "0"});
    wxString why;
    if (!settingsAccepted(change, why)) {
        if (failure)
            *failure = why;
        return false;
    }
    // Switched here rather than through a queued lookup control, so that what the
    // command answers is what happened, in the order the commands came.
    std::vector<LookupService*> services;
    if (connectionManager)
        for (const char* name : row.services)
            for (LookupService* s : connectionManager->services())
                if (s->name == name)
                    services.push_back(s);
    for (LookupService* s : services) {
        if (on)
            s->start();
        else
            s->stop();
    }
    for (LookupService* s : services) {
        if (on && !s->isOn()) {
            if (failure)
                *failure = wxString::Format("Could not start the %s lookup", s->name);
            return false;
        }
    }
    // Without a manager yet, the setting alone: the manager starts the services from it.
    // A file that cannot be written leaves them switched (the store logs it).
    return storeSettings(change, failure);
}

// ---- devices ------------------------------------------------------------------------------------

void LocalApplication::handleDeviceRename(wxThreadEvent& ev)
{
    AddressConnIdStringPayload p;
    if (!EventBus::payload(ev, p))
        return;
    wxMutexLocker lock(dataMutex);
    auto it = connectionStates.find(p.connectionId);
    if (it == connectionStates.end())
        return;
    for (const DeviceEvent& d : it->second->devices) {
        if (d.address != p.address)
            continue;
        SetDeviceNicknamePayload nick;
        nick.address = d.address;
        nick.connectionId = p.connectionId;
        nick.idVendor = d.idVendor;
        nick.idProduct = d.idProduct;
        if (getConfigBool("/General/QualifyNicknameBySerial", false))
            nick.deviceSerial = d.deviceSerial;
        nick.nickname = p.string;
        EventBus::postPayload(EVT_SET_DEVICE_NICKNAME, nick);
        return;
    }
}

void LocalApplication::handleSetDeviceComPort(wxThreadEvent& ev)
{
    ev.Skip();
    AddressConnIdStringPayload p;
    if (!EventBus::payload(ev, p))
        return;
    wxMutexLocker lock(dataMutex);
    auto it = connectionStates.find(p.connectionId);
    if (it != connectionStates.end())
        it->second->comPortNames[p.address] = p.string;
}

void LocalApplication::handleIgnoreDevice(wxThreadEvent& ev)
{
    IgnoreDevicePayload p;
    if (EventBus::payload(ev, p))
        EventBus::postPayload(EVT_PERFORM_IGNORE_DEVICE, p);
}

void LocalApplication::handleClearAutoUse(wxThreadEvent& ev)
{
    ClearAutoUsePayload p;
    if (!EventBus::payload(ev, p) || p.scope != "*")
        return;
    // A rule the global file locks on stays on: then none is cleared.
    wxString refused;
    if (!settingsAccepted(clearAutoUseChanges(), refused))
        return;
    withConfig([](wxConfigBase* c) {
        if (c && c->DeleteGroup("/AutoShare"))
            c->Flush();
    });
}

// ---- client and user commands ---------------------------------------------------------------------

void LocalApplication::handleClientCommand(wxThreadEvent& ev)
{
    StringPayload p;
    if (!EventBus::payload(ev, p))
        return;
    wxString rest;
    if (commandAfter(p.string, "DRIVER,", rest)) {
        if (rest.empty())
            return;
        startClientDriver();
        EventBus::postString(EVT_DRIVER_COMMAND, rest);
        return;
    }
    if (commandAfter(p.string, "USER,", rest) && !rest.empty())
        EventBus::postString(EVT_USER_COMMAND, rest);
}

void LocalApplication::handleUserCommand(wxThreadEvent& ev)
{
    const wxString text = ev.GetString();
    if (text == "traceMsgs=on")
        traceMsgs = true;
    else if (text == "traceMsgs=off")
        traceMsgs = false;
}
