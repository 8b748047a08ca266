#include "records/MessageBoxEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(MessageBoxEvent, wxObject);

// A front end gets these numbers with each box: they keep the values they always had.
static_assert(MessageBoxEvent::kStyleWarning == 260 && MessageBoxEvent::kStyleError == 516 &&
                  MessageBoxEvent::kStyleInformation == 2052,
              "message-box styles keep their values");

MessageBoxEvent::MessageBoxEvent(const wxString& message, long style)
    : message(message), style(style)
{
}
