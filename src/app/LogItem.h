// LogItem: one record kept by the memory log sink.
#pragma once

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

class LogItem : public wxObject {
public:
    LogItem() = default;
    LogItem(wxLogLevel lvl, const wxString& msg, const wxLogRecordInfo& inf) : level(lvl), message(msg), info(inf) {}

    wxLogLevel level = 0;
    wxString message;
    wxLogRecordInfo info;
};
