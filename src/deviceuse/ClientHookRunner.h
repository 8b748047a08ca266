// ClientHookRunner: runs one client hook command for the device-use handlers.
//
// Called on the main thread with LocalApplication::dataMutex held; the command runs
// synchronously. This form only records that the hook was due; running the user's
// command and logging its status comes with the hook commands themselves.
#pragma once

#include <wx/string.h>

class ClientHookRunner {
public:
    virtual ~ClientHookRunner() = default;
    // `key` is the hook key that was found, `command` its value (possibly empty).
    virtual void execute(const wxString& key, const wxString& command);
};
