// EncryptedRequest: Raw request bytes sent unchanged to one connection's server. Owns the
// bytes (`data`, `length` bytes), duplicated on copy.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include "records/OwnedBytes.h"

#include <wx/object.h>

#include <cstdint>

class EncryptedRequest : public wxObject {
public:
    // Replaces data with a copy of `count` bytes and sets length to match.
    void setData(const void* bytes, int32_t count);

    OwnedBytes data;
    int32_t length = 0; // set both through setData
    int32_t connectionId = 0;

    wxDECLARE_DYNAMIC_CLASS(EncryptedRequest);
};
