#include "app/EventBus.h"

#include <wx/app.h>

namespace {
// wxThreadEvent keeps its payload protected; a pointer to that member formed through a
// derived class reads it without copying the event.
struct PayloadAccess : wxThreadEvent {
    static const wxAny& of(const wxThreadEvent& ev) { return ev.*(&PayloadAccess::m_payload); }
};
}

void EventBus::post(int id)
{
    queue(new wxThreadEvent(wxEVT_THREAD, id));
}

void EventBus::postInt(int id, int value)
{
    wxThreadEvent* ev = new wxThreadEvent(wxEVT_THREAD, id);
    ev->SetInt(value);
    queue(ev);
}

void EventBus::postString(int id, const wxString& text)
{
    wxThreadEvent* ev = new wxThreadEvent(wxEVT_THREAD, id);
    ev->SetString(text);
    queue(ev);
}

void EventBus::queue(wxThreadEvent* ev)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app) {
        delete ev;
        return;
    }
    wxQueueEvent(app, ev);
}

const wxAny& EventBus::anyOf(const wxThreadEvent& ev)
{
    return PayloadAccess::of(ev);
}

void EventBus::reportMismatch(int id)
{
    wxFAIL_MSG(wxString::Format("event %d carries no payload of the class its id fixes; ignored", id));
}
