/*
 * Registers runtime class information so this record can be created by class name.
 */
#include "records/ClearAutoUsePayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(ClearAutoUsePayload, wxObject);
