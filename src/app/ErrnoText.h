// ErrnoText: the one form in which an error number is logged or reported,
// "error 13 (Permission denied)". Pure; any thread (strerror's texts are constant on
// glibc for known numbers).
#pragma once

#include <wx/string.h>

class ErrnoText {
public:
    // "error N (text)" for the error number `err`.
    static wxString of(int err);
};
