#include "control/ConsoleController.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "records/MessageBoxEvent.h"

#include <wx/app.h>
#include <wx/log.h>

ConsoleController::ConsoleController(const wxString& logTarget, LocalApplication* app, bool admin)
    : Controller(logTarget), application(app), adminMode(admin)
{
    bindAll();
}

ConsoleController::~ConsoleController()
{
    unbindAll();
}

void ConsoleController::bindAll()
{
    if (wxAppConsole* app = wxAppConsole::GetInstance()) {
        app->Bind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this,
                  EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        app->Bind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                  EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    }
}

void ConsoleController::unbindAll()
{
    if (wxAppConsole* app = wxAppConsole::GetInstance()) {
        app->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this,
                    EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        app->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                    EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    }
}

void ConsoleController::rebindMessageBoxHandlers()
{
    unbindAll();
    bindAll();
}

void ConsoleController::logMessage(wxThreadEvent& ev, const char* handlerName)
{
    MessageBoxEvent box;
    if (!EventBus::payload(ev, box))
        return;
    if (wxLog::IsLevelEnabled(wxLOG_Message, wxLOG_COMPONENT))
        wxLogger(wxLOG_Message, "ConsoleController", 0, handlerName, wxLOG_COMPONENT).Log("%s", box.message);
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& ev)
{
    logMessage(ev, "handleDisplaySingleMessageBox");
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& ev)
{
    logMessage(ev, "handleDisplayCoalescableMessageBox");
}
