/*
 * Gives the record wxWidgets run-time class information under wxObject.
 */
#include "records/RenameServerByHostnamePortEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(RenameServerByHostnamePortEvent, wxObject);
