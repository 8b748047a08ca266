/*
 * Registers runtime class information so wxWidgets can create and identify command-line records.
 */
#include "records/IPCRequestPayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(IPCRequestPayload, wxObject);
