// MemoryCustomLog: the memory log sink. Keeps the latest records for a front end
// (at most kMaxItems; the oldest are dropped) and posts each as EVT_LOG_ITEM. The
// items are guarded by the log mutex.
#pragma once

#include "app/CustomLog.h"
#include "app/LogItem.h"

#include <deque>

class MemoryCustomLog : public CustomLog {
public:
    static constexpr size_t kMaxItems = 10000;

    bool clear(wxString& failure) override;
    size_t itemCount();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    std::deque<LogItem> items;
};
