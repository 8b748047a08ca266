/*
 * Registers runtime class information so the reverse-client list can be created by name.
 */
#include "records/ListReverseClientsAckPayload.h"

wxIMPLEMENT_DYNAMIC_CLASS(ListReverseClientsAckPayload, wxObject);
