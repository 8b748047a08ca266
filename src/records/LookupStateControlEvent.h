// LookupStateControlEvent: Starts, stops or restarts one lookup service or all of them.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class LookupStateControlEvent : public wxObject {
public:
    wxString serviceName; // "Bonjour", "Bonjour SSL", "Manual", "Reverse", "SSLReverse" or "" for all
    int32_t action = 0; // 0 start, 1 stop, 2 restart

    wxDECLARE_DYNAMIC_CLASS(LookupStateControlEvent);
};
