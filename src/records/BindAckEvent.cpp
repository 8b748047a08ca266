/*
 * Registers runtime class information, letting wxWidgets create and identify this answer record.
 */
#include "records/BindAckEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(BindAckEvent, wxObject);
