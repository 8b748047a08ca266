// ClientHookRunner: runs one client hook, the user's own shell command, for the
// device-use handlers.
//
// Called on the main thread with LocalApplication::dataMutex held; the command runs
// through /bin/sh and the caller waits until the shell returns. Only the status is
// logged: the command's output goes wherever the process's own streams go.
#pragma once

#include <wx/string.h>

class ClientHookRunner {
public:
    virtual ~ClientHookRunner() = default;
    // `key` is the hook key that was found, `command` its value (possibly empty). Returns
    // the raw wait status that system() gave (-1 when no shell could start).
    virtual int execute(const wxString& key, const wxString& command);
};
