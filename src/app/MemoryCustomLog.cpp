/*
 * Stores each record in a bounded deque under the log mutex and posts a copy as EVT_LOG_ITEM.
 * clear empties the deque and posts EVT_LOG_CLEARED.
 */
#include "app/MemoryCustomLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/LogItemEvent.h"

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    LogItem item(level, recordText(msg), info);
    {
        wxMutexLocker lock(logMutex);
        items.push_back(item);
        // Each call adds exactly one record, so dropping the single oldest keeps the size at or
        // below kMaxItems.
        if (items.size() > kMaxItems)
            items.pop_front();
    }
    // Posted after the lock is released, so the bus is never called with the mutex held.
    EventBus::postPayload(EVT_LOG_ITEM, LogItemEvent(item));
}

bool MemoryCustomLog::clear(wxString&)
{
    {
        wxMutexLocker lock(logMutex);
        items.clear();
    }
    EventBus::post(EVT_LOG_CLEARED);
    return true;
}

size_t MemoryCustomLog::itemCount()
{
    wxMutexLocker lock(logMutex);
    return items.size();
}
