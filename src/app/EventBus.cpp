#include "app/EventBus.h"

#include <wx/app.h>

namespace {
// wxThreadEvent keeps its payload protected; a pointer to that member formed through a
// derived class reads it without copying the event.
struct PayloadAccess : wxThreadEvent {
    static const wxAny& of(const wxThreadEvent& ev) { return ev.*(&PayloadAccess::m_payload); }
};

// A thread event that keeps something alive for as long as it (or a copy) exists.
class HoldingThreadEvent : public wxThreadEvent {
public:
    HoldingThreadEvent(int id, std::shared_ptr<void> h) : wxThreadEvent(wxEVT_THREAD, id), held(std::move(h)) {}
    wxEvent* Clone() const override { return new HoldingThreadEvent(*this); }

private:
    std::shared_ptr<void> held;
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

void EventBus::postString(int id, const wxString& text, std::shared_ptr<void> held)
{
    wxThreadEvent* ev = newHolding(id, std::move(held));
    ev->SetString(text);
    queue(ev);
}

wxThreadEvent* EventBus::newHolding(int id, std::shared_ptr<void> held)
{
    return new HoldingThreadEvent(id, std::move(held));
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
