/*
 * Registers runtime class information so service control records can be created by name.
 */
#include "records/LookupStateControlEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(LookupStateControlEvent, wxObject);
