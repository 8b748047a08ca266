// GetPasswordPayload: A password question to the main thread. The four pointers address the
// asking thread's own objects, valid only until it stops waiting; the record owns none of
// them. The receiver, holding *mutex, stores the answer, sets *done, signals *condition,
// once.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class wxMutex;
class wxCondition;

class GetPasswordPayload : public wxObject {
public:
    wxString prompt;
    wxMutex* mutex = nullptr; // not owned
    wxCondition* condition = nullptr; // not owned
    bool* done = nullptr; // not owned
    wxString* answer = nullptr; // not owned

    wxDECLARE_DYNAMIC_CLASS(GetPasswordPayload);
};
