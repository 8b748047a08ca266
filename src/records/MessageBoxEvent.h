// MessageBoxEvent: A text to show to the user, with wxWidgets message-box flags.
//
// A value record: each thread works on its own copy, so it carries no lock.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class MessageBoxEvent : public wxObject {
public:
    // The styles the client posts: an OK button with an icon.
    static constexpr long kStyleWarning = wxOK | wxICON_EXCLAMATION;      // 260
    static constexpr long kStyleError = wxOK | wxICON_ERROR;              // 516
    static constexpr long kStyleInformation = wxOK | wxICON_INFORMATION;  // 2052

    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& message, long style);

    wxString message;
    long style = 0; // one of the kStyle values above

    wxDECLARE_DYNAMIC_CLASS(MessageBoxEvent);
};
