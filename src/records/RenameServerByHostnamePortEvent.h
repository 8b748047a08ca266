// RenameServerByHostnamePortEvent: Renames the server reached at host and port.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class RenameServerByHostnamePortEvent : public wxObject {
public:
    wxString host;
    int32_t port = 0;
    wxString serverName; // the new name

    wxDECLARE_DYNAMIC_CLASS(RenameServerByHostnamePortEvent);
};
