/*
 * Logs each message box posted on the application's event bus as a message-level record instead of
 * showing it. The constructor binds both handlers to the wx application object through kBindings,
 * and the destructor unbinds them with the same list. Both handlers go through logMessage, which
 * passes the handler's name on as the function the record names.
 */
#include "control/ConsoleController.h"
#include "app/ThreadLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "records/MessageBoxEvent.h"

#include <wx/app.h>
#include <wx/log.h>

namespace {
// The message box handlers; unbinding takes the same list.
const EventBus::Binding<ConsoleController> kBindings[] = {
    {EVT_DISPLAY_SINGLE_MESSAGE_BOX, &ConsoleController::handleDisplaySingleMessageBox},
    {EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, &ConsoleController::handleDisplayCoalescableMessageBox},
};
}  // namespace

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
    // With no wx application object there is nothing to bind to, and unbindAll skips the same
    // case, so construction and destruction work without an application.
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        EventBus::bindAll(app, kBindings, this, true);
}

void ConsoleController::unbindAll()
{
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        EventBus::bindAll(app, kBindings, this, false);
}

void ConsoleController::rebindMessageBoxHandlers()
{
    // Unbinding first, with the same list, means a rebind drops the old bindings before adding new
    // ones.
    unbindAll();
    bindAll();
}

void ConsoleController::logMessage(wxThreadEvent& ev, const char* handlerName)
{
    MessageBoxEvent box;
    // An event that carries no MessageBoxEvent record is dropped without a log line.
    if (!EventBus::payload(ev, box))
        return;
    // The level is checked first, so a filtered-out message builds no logger.
    if (ThreadLog::enabled(wxLOG_Message, wxLOG_COMPONENT))
        ThreadLog::Logger(wxLOG_Message, "ConsoleController", 0, handlerName, wxLOG_COMPONENT).Log("%s", box.message);
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& ev)
{
    logMessage(ev, "handleDisplaySingleMessageBox");
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& ev)
{
    logMessage(ev, "handleDisplayCoalescableMessageBox");
}
