// The application's side of a client-key password question.
#include "app/EventBus.h"
#include "app/LocalApplication.h"
#include "connection/PasswordRendezvous.h"

#include <wx/log.h>

void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& ev)
{
    GetPasswordPayload question;
    if (!EventBus::payload(ev, question))
        return;
    // The console client has nobody to ask: the asker gets an empty answer at once.
    wxLogMessage("Unable to get password with no GUI");
    PasswordRendezvous::answer(question, wxString());
}
