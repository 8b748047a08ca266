// The application's side of a client-key password question.
#include "app/EventBus.h"
#include "app/LocalApplication.h"
#include "connection/PasswordRendezvous.h"

void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& ev)
{
    GetPasswordPayload question;
    if (!EventBus::payload(ev, question))
        return;
    // The console client has nobody to ask: the asker gets an empty answer at once, and
    // its failure line says that no password was given.
    PasswordRendezvous::answer(question, wxString());
}
