/*
 * Gives the record wxWidgets run-time class information under wxObject.
 */
#include "records/UnbindAckEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(UnbindAckEvent, wxObject);
