/*
 * Offers each server listed in the manual-server setting as an unconnected TCPTransport, and keeps
 * that comma-separated list as servers are added and removed over the bus. Lookups run on the main
 * thread. The constructor schedules the first one through a detached thread that posts
 * EVT_MANUAL_LOOKUP after one second. Start, restart and that event each read the whole list
 * again. Edits compare entries in their stored lower-case form and are stored before anything is
 * offered.
 */
#include "lookup/ManualLookupService.h"
#include "app/ThreadLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/ThreadStart.h"
#include "connection/TCPTransport.h"
#include "control/AddressForms.h"
#include "records/HostPortPayload.h"

#include <wx/log.h>
#include <wx/tokenzr.h>

#include <chrono>
#include <thread>

namespace {

const char* const kListKey = "/Settings/ManualHubs";

wxArrayString pieces(const wxString& list)
{
    // Empty pieces are kept: "a:1,,b:2" gives three, the middle one empty, which parseEntry skips
    // for lack of a colon.
    return wxStringTokenize(list, ",", wxTOKEN_RET_EMPTY_ALL);
}

}  // namespace

ManualLookupService::ManualLookupService(LocalApplication* app) : LookupService(app, "Manual", "Manually specify servers")
{
    bindOwnHandlers(true);
    std::string failure;
    // The thread only sleeps and posts, so the lookup itself runs in the main-thread handler.
    if (!ThreadStart::startDetached([] { delayedLookupThreadRoutine(); }, &failure)) {
        startFailureText = wxString::Format("Could not start the Manual lookup: no thread could be made (%s)", failure);
        zkLogError("%s", startFailureText);
    }
}

void ManualLookupService::unbindHandlers()
{
    LookupService::unbindHandlers();
    bindOwnHandlers(false);
}

void ManualLookupService::bindOwnHandlers(bool bind)
{
    // One table for binding and unbinding keeps the two in step.
    static const EventBus::Binding<ManualLookupService> table[] = {
        {EVT_MANUAL_HUB_ADD, &ManualLookupService::handleManualHubAdd},
        {EVT_MANUAL_LOOKUP, &ManualLookupService::handleManualLookup},
        {EVT_MANUAL_HUB_REMOVE, &ManualLookupService::handleManualHubRemove},
    };
    EventBus::bindAll(bus, table, this, bind);
}

void ManualLookupService::start()
{
    lookupManualHubs();
}

// Nothing to stop: there is no worker, and offered transports belong to whoever took the event.
void ManualLookupService::stop() {}

void ManualLookupService::restart()
{
    lookupManualHubs();
}

void ManualLookupService::delayedLookupThreadRoutine()
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EventBus::post(EVT_MANUAL_LOOKUP);
}

void ManualLookupService::handleManualLookup(wxThreadEvent&)
{
    start();
}

ManualLookupService::EntryResult ManualLookupService::parseEntry(const wxString& entry, wxString& host, long& port)
{
    if (AddressForms::isWaypostAddress(entry))
        return EntryResult::Skip;
    // Splitting at the last colon keeps an IPv6 host whole: "[fe80::1]:4000" gives host
    // "[fe80::1]" and port 4000.
    const AddressForms::HostPortText s = AddressForms::splitAtLastColon(entry);
    if (!s.hasColon)
        return EntryResult::Skip;
    // A missing or non-decimal port, as in "hub:" or "hub:http", skips the entry silently, unlike
    // an out-of-range port, which is warned about.
    if (s.port.empty() || !s.port.ToLong(&port, 10))
        return EntryResult::Skip;
    host = s.host;
    // A port outside 1-65535 would wrap to another port in the socket address.
    if (port < 1 || port > 65535)
        return EntryResult::PortOutOfRange;
    return EntryResult::Ok;
}

bool ManualLookupService::isPortInList(long port, const wxString& list)
{
    for (const wxString& piece : pieces(list)) {
        long value = 0;
        // Empty and non-numeric pieces never match: with "17601,443", port 443 is in the list and
        // 17 is not.
        if (!piece.empty() && piece.ToLong(&value, 10) && value == port)
            return true;
    }
    return false;
}

wxString ManualLookupService::entryText(const wxString& host, long port)
{
    // The whole text is lower-cased, host included: "MyHub" and 4000 give "myhub:4000", the form
    // that changedList compares.
    return wxString::Format("%s:%d", host, int(port)).Lower();
}

bool ManualLookupService::isSecurePort(long port)
{
    return isPortInList(port, application->getConfigString("/General/SSLPort", "17601"));
}

void ManualLookupService::offer(const wxString& host, long port, const wxString& foundName)
{
    postServerFound(new TCPTransport(-1, application, host, int(port), isSecurePort(port)), foundName);
}

void ManualLookupService::lookupManualHubs()
{
    for (const wxString& entry : pieces(application->getConfigString(kListKey, ""))) {
        wxString host;
        long port = 0;
        switch (parseEntry(entry, host, port)) {
        case EntryResult::Skip:
            break;
        case EntryResult::PortOutOfRange:
            zkLogWarning("Manual server %s skipped: port %ld is outside 1-65535", entry, port);
            break;
        case EntryResult::Ok:
            offer(host, port, entry);
            break;
        }
    }
}

bool ManualLookupService::changedList(const wxString& list, const wxString& host, long port, bool add,
                                      wxString& changed)
{
    const wxString entry = entryText(host, port);
    wxString kept;
    bool found = false, first = true;
    for (const wxString& e : pieces(list)) {
        // Exact text comparison: an entry stored in another case or spacing is neither found nor
        // removed.
        if (e == entry) {
            found = true;
            // Adding a listed entry changes nothing: with "a:1,b:2", adding "A" and 1 gives entry
            // "a:1" and returns false.
            if (add)
                return false;
            continue;
        }
        kept += (first ? "" : ",") + e;
        first = false;
    }
    if (add)
        changed = list + (list.empty() ? "" : ",") + entry;
    else
        changed = kept;
    // A removal of an entry that is not listed returns false.
    return add || found;
}

bool ManualLookupService::listChange(LocalApplication& app, const wxString& host, long port, bool add,
                                     LocalApplication::SettingChange& change)
{
    wxString list;
    if (!changedList(app.getConfigString(kListKey, ""), host, port, add, list))
        return false;
    change = {kListKey, list};
    return true;
}

void ManualLookupService::handleManualHubAdd(wxThreadEvent& ev)
{
    ev.Skip();
    HostPortPayload request;
    if (!EventBus::payload(ev, request))
        return;
    // Checked before the list is touched; a removal request gets no such check.
    if (request.port < 1 || request.port > 65535) {
        zkLogWarning("Manual server %s:%d not added: the port is outside 1-65535", request.host, int(request.port));
        return;
    }
    if (request.host.empty()) {
        zkLogWarning("Manual server :%d not added: it has no host", int(request.port));
        return;
    }
    LocalApplication::SettingChange change;
    // Offered only once listed: a list the store keeps as it is offers nothing.
    if (!listChange(*application, request.host, request.port, true, change) ||
        !application->storeSettings({change}))
        return;
    // The found name is the stored lower-case entry, not the host as typed.
    offer(request.host, request.port, entryText(request.host, request.port));
}

void ManualLookupService::handleManualHubRemove(wxThreadEvent& ev)
{
    ev.Skip();
    HostPortPayload request;
    if (!EventBus::payload(ev, request))
        return;
    LocalApplication::SettingChange change;
    // Only the setting changes; nothing is posted for a server offered earlier.
    if (listChange(*application, request.host, request.port, false, change))
        application->storeSettings({change});
}
