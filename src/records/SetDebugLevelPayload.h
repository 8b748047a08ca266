// SetDebugLevelPayload: Switches driver or server debug output.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class SetDebugLevelPayload : public wxObject {
public:
    uint8_t level = 0; // 1 on, 0 off
    wxString startMarker; // marks the moment debug mode was switched on

    wxDECLARE_DYNAMIC_CLASS(SetDebugLevelPayload);
};
