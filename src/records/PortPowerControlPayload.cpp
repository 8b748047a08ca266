/*
 * Gives the record wxWidgets run-time class information under wxObject.
 */
#include "records/PortPowerControlPayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(PortPowerControlPayload, wxObject);
