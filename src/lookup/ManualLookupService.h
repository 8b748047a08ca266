// ManualLookupService: the servers the user listed in "/Settings/ManualHubs"
// ("host:port" entries joined by commas, lower case; IPv6 hosts in brackets). Each
// lookup offers every listed server to the connection manager as a new, unconnected
// transport (TLS when its port is in "/General/SSLPort"); the manager drops servers it
// already has. Adds and removes entries on EVT_MANUAL_HUB_ADD / EVT_MANUAL_HUB_REMOVE.
//
// Threads: every handler on the main thread; a detached one-shot thread posts the first
// lookup one second after construction (it touches nothing but the bus); when it cannot
// be made, startFailure says so and the start-up ends. No worker
// thread, so `stopped` and `thread` of the base stay unused. Settings go through the
// application's accessors (configuration mutex).
#pragma once

#include "app/LocalApplication.h"
#include "lookup/LookupService.h"

#include <wx/string.h>

class ManualLookupService : public LookupService {
public:
    explicit ManualLookupService(LocalApplication* application);

    void unbindHandlers() override;
    void start() override;
    void stop() override;
    void restart() override;

    void lookupManualHubs();
    // Why the first lookup could not be scheduled (no thread); "" when it was.
    const wxString& startFailure() const { return startFailureText; }

    enum class EntryResult { Ok, Skip, PortOutOfRange };
    // One entry of the list: host (the text before the last colon, unchanged) and port.
    static EntryResult parseEntry(const wxString& entry, wxString& host, long& port);
    // True when `port` is one of the comma-separated numbers in `list`.
    static bool isPortInList(long port, const wxString& list);
    // The stored form of an entry: "%s:%d" in lower case.
    static wxString entryText(const wxString& host, long port);
    // The list `list` with the entry of `host` and `port` added (`add`: at the end, unless
    // it is there) or removed (every equal entry); false when that changes nothing.
    static bool changedList(const wxString& list, const wxString& host, long port, bool add, wxString& changed);
    // The change of "/Settings/ManualHubs" that adding or removing the server makes; false
    // when the list stays as it is. Any thread.
    static bool listChange(LocalApplication& app, const wxString& host, long port, bool add,
                           LocalApplication::SettingChange& change);

private:
    // Binds (or unbinds) this service's own handlers below, from one list.
    void bindOwnHandlers(bool bind);
    void handleManualHubAdd(wxThreadEvent& ev);
    void handleManualHubRemove(wxThreadEvent& ev);
    void handleManualLookup(wxThreadEvent& ev);
    static void delayedLookupThreadRoutine();
    bool isSecurePort(long port);
    void offer(const wxString& host, long port, const wxString& foundName);

    wxString startFailureText;
};
