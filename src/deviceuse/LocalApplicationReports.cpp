// The text and XML reports of servers and devices.
#include "app/LocalApplication.h"

wxString LocalApplication::getDeviceListText()
{
    return wxString();
}

wxString LocalApplication::getClientStateXml()
{
    return wxString();
}
