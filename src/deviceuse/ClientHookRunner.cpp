#include "deviceuse/ClientHookRunner.h"

#include <wx/log.h>

#include <cstdlib>

int ClientHookRunner::execute(const wxString& key, const wxString& command)
{
    // The locale's multibyte form: what a shell started by this process expects.
    // wx never sets the locale, so non-ASCII does not convert under "C": UTF-8 then.
    wxCharBuffer text = command.mb_str();
    if (!text.data() || (text.length() == 0 && !command.empty()))
        text = command.utf8_str();
    int status = system(text.data() ? text.data() : "");
    if (wxLog::IsLevelEnabled(wxLOG_Message, wxString::FromAscii(wxLOG_COMPONENT)))
        wxLogMessage("Executed %s \"%s\" returned %d", key, command, status);
    return status;
}
