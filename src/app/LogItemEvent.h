// LogItemEvent: the payload of EVT_LOG_ITEM, a copy of one memory-sink record for a
// front end.
#pragma once

#include "app/LogItem.h"

class LogItemEvent : public wxObject {
public:
    LogItemEvent() = default;
    explicit LogItemEvent(const LogItem& item) : level(item.level), message(item.message), info(item.info) {}

    wxLogLevel level = 0;
    wxString message;
    wxLogRecordInfo info;
};
