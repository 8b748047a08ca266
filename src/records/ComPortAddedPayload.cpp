/*
 * Registers runtime class information for the serial-port record, for creation by name.
 */
#include "records/ComPortAddedPayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(ComPortAddedPayload, wxObject);
