/*
 * Registers runtime class information so the time-in-use answer can be created by name.
 */
#include "records/GetTimeInUseAckPayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(GetTimeInUseAckPayload, wxObject);
