/*
 * Gives the record wxWidgets run-time class information under wxObject.
 */
#include "records/ServerConfigChangedEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(ServerConfigChangedEvent, wxObject);
