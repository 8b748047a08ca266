/*
 * Registers runtime class information so wxWidgets can create and identify this question record.
 */
#include "records/GetPasswordPayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(GetPasswordPayload, wxObject);
