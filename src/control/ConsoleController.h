// ConsoleController: the console's controller. It has no windows: every message box
// becomes a message-level log record. Main thread only.
#pragma once

#include "control/Controller.h"

class LocalApplication;

class ConsoleController : public Controller {
public:
    ConsoleController(const wxString& logTarget, LocalApplication* app, bool adminMode);
    ~ConsoleController() override;

    void start() override {}
    void rebindMessageBoxHandlers() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& ev);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& ev);

private:
    void bindAll();
    void unbindAll();
    void logMessage(wxThreadEvent& ev, const char* handlerName);

    LocalApplication* application;
    bool adminMode;
};
