/*
 * Registers runtime class information so wxWidgets can create and identify this record.
 */
#include "records/AppExitRequestPayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(AppExitRequestPayload, wxObject);
