/*
 * Registers runtime class information so wxWidgets can create and identify found-server records.
 */
#include "records/LookupStateChangePayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(LookupStateChangePayload, wxObject);
