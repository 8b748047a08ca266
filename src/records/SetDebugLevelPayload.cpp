/*
 * Gives the record wxWidgets run-time class information under wxObject.
 */
#include "records/SetDebugLevelPayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(SetDebugLevelPayload, wxObject);
