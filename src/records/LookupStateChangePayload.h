// LookupStateChangePayload: A found server: its transport, the service that found it and the
// name it was found under. The record never owns what its pointers address: the transport
// belongs to nobody while the event is queued and to the receiver that takes it afterwards.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class Transport;
class LookupService;

class LookupStateChangePayload : public wxObject {
public:
    Transport* transport = nullptr; // not owned
    LookupService* lookupService = nullptr; // not owned
    wxString foundName;

    wxDECLARE_DYNAMIC_CLASS(LookupStateChangePayload);
};
