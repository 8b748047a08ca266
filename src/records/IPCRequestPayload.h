// IPCRequestPayload: One command line from the command channel and the rendezvous its IPC
// thread waits on. `sync` is the asking thread's own object, valid only until it stops
// waiting; the record never owns it.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class SyncClass;

class IPCRequestPayload : public wxObject {
public:
    SyncClass* sync = nullptr; // not owned
    wxString request;

    wxDECLARE_DYNAMIC_CLASS(IPCRequestPayload);
};
