// ClearAutoUsePayload: Clears auto-use rules.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class ClearAutoUsePayload : public wxObject {
public:
    wxString scope; // "*" clears every rule

    wxDECLARE_DYNAMIC_CLASS(ClearAutoUsePayload);
};
