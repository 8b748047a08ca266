// EventPayloadTable: which record class each thread-event id carries, so that an event
// built from outside (the EVT command) is checked before any receiver reads it. A pure
// lookup; callable from any thread.
#pragma once

#include <wx/string.h>

class EventPayloadTable {
public:
    // The record class that events of `id` carry; "" when they carry none (no payload,
    // a text or an integer); null for an id that nothing uses.
    static const char* recordClassOf(int id);
    // True when an event of `id` may carry a record of `className` ("" for none). An id
    // that nothing uses fits anything: such an event is ignored by the bus.
    static bool fits(int id, const wxString& className);
};
