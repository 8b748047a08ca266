// Controller: the receiver of message boxes for the user (abstract). Created once at
// start-up on the main thread and deleted at exit; its bindings end with it.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

class Controller : public wxEvtHandler {
public:
    explicit Controller(const wxString& logTarget) : logTargetName(logTarget) {}
    ~Controller() override = default;

    virtual void start() = 0;
    virtual void rebindMessageBoxHandlers() = 0;

protected:
    wxString logTargetName;
};
