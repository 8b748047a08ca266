/*
 * Registers runtime class information so wxWidgets can create and identify connection records.
 */
#include "records/ConnectionEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(ConnectionEvent, wxObject);
