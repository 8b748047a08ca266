#include "records/MessageBoxEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(MessageBoxEvent, wxObject);

// Front ends read the numbers, so they stay what they have always been.
static_assert(MessageBoxEvent::kStyleWarning == 260 && MessageBoxEvent::kStyleError == 516 &&
                  MessageBoxEvent::kStyleInformation == 2052,
              "message-box styles keep their values");

MessageBoxEvent::MessageBoxEvent(const wxString& message, long style)
    : message(message), style(style)
{
}
