// PLACEHOLDER on the control branch: the device-use branch owns this file and the four
// LocalApplication operations below, and replaces all of it at merge.
#include "deviceuse/ConnectionState.h"

#include "app/LocalApplication.h"

ConnectionState::~ConnectionState() = default;

wxString LocalApplication::getConnectionIPAsString(uint16_t)
{
    return wxString();
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t)
{
    return wxString();
}

wxString LocalApplication::getDeviceListText()
{
    return wxString();
}

wxString LocalApplication::getClientStateXml()
{
    return wxString();
}
