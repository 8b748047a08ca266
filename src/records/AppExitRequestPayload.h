// AppExitRequestPayload: Asks the application to exit.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>

#include <cstdint>

class AppExitRequestPayload : public wxObject {
public:
    bool confirmIfInUse = false; // ask the user first while devices are in use

    wxDECLARE_DYNAMIC_CLASS(AppExitRequestPayload);
};
