// MessageBoxEvent: A text to show to the user, with wxWidgets message-box flags.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& message, long style);

    wxString message;
    long style = 0; // e.g. 260, 516 or 2052

    wxDECLARE_DYNAMIC_CLASS(MessageBoxEvent);
};
