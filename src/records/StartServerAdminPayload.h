// StartServerAdminPayload: A server's answer to a start-admin request. Owns a copy of the
// answer's payload bytes (`data`, `length` bytes), duplicated on copy.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/OwnedBytes.h"

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class StartServerAdminPayload : public wxObject {
public:
    // Replaces data with a copy of `count` bytes and sets length to match.
    void setData(const void* bytes, int32_t count);

    OwnedBytes data; // copy of the answer's payload
    int32_t length = 0; // its size; set both through setData
    int32_t connectionId = 0;
    wxString serverName; // the name of the answering server

    wxDECLARE_DYNAMIC_CLASS(StartServerAdminPayload);
};
