#include "records/MessageBoxEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(MessageBoxEvent, wxObject);

MessageBoxEvent::MessageBoxEvent(const wxString& message, long style)
    : message(message), style(style)
{
}
