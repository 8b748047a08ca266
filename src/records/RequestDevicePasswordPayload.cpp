/*
 * Gives the record wxWidgets run-time class information under wxObject.
 */
#include "records/RequestDevicePasswordPayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(RequestDevicePasswordPayload, wxObject);
