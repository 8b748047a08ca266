// LookupStateChangePayload: A found server: its transport, the service that found it and the
// name it was found under. The record and its copies hold the transport together until a
// receiver takes it (take()); one that nobody takes, as when the event finds no handler,
// is deleted with the last copy, on whichever thread drops it, so a dropped event never
// leaks a descriptor or a waiting place. The service is not owned.
//
// A value record: each thread works on its own copy; copies share only the transport's
// slot, whose count is atomic, and only the main thread's receiver takes from it.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>

class Transport;
class LookupService;

class LookupStateChangePayload : public wxObject {
public:
    // Made where Transport is complete (the slot's deleter is fixed there):
    // std::make_shared<std::unique_ptr<Transport>>(transport).
    std::shared_ptr<std::unique_ptr<Transport>> transport;
    LookupService* lookupService = nullptr; // not owned
    wxString foundName;

    // The transport, now the caller's; null when there is none or it was taken.
    Transport* take() { return transport ? transport->release() : nullptr; }

    wxDECLARE_DYNAMIC_CLASS(LookupStateChangePayload);
};
