// ListReverseClientsAckPayload: A server's list of its reverse clients.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class ListReverseClientsAckPayload : public wxObject {
public:
    wxString serverSerial;
    wxString clients; // the list as the server gave it

    wxDECLARE_DYNAMIC_CLASS(ListReverseClientsAckPayload);
};
