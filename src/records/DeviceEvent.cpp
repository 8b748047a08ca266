#include "records/DeviceEvent.h"

wxIMPLEMENT_DYNAMIC_CLASS(DeviceEvent, wxObject);

DeviceEvent::DeviceEvent(DeviceEvent&& other) noexcept
    : wxObject(other)
{
    *this = std::move(other);
}

// wxString has no move operations; swapping leaves `other` valid and avoids a copy of every
// text. Every field in declaration order: a field added to the class must be added here.
DeviceEvent& DeviceEvent::operator=(DeviceEvent&& other) noexcept
{
    if (this == &other)
        return *this;
    vendor.swap(other.vendor);
    product.swap(other.product);
    idVendor = other.idVendor;
    idProduct = other.idProduct;
    address = other.address;
    connectionId = other.connectionId;
    state = other.state;
    serverSerial.swap(other.serverSerial);
    serverName.swap(other.serverName);
    serverInterfaceName.swap(other.serverInterfaceName);
    deviceSerial.swap(other.deviceSerial);
    connectionUUID = other.connectionUUID;
    boundConnectionUUID = other.boundConnectionUUID;
    boundConnectionIp = other.boundConnectionIp;
    boundConnectionIp6 = other.boundConnectionIp6;
    boundClientHostname.swap(other.boundClientHostname);
    nickname.swap(other.nickname);
    clientId.swap(other.clientId);
    numConfigurations = other.numConfigurations;
    numInterfacesInFirstConfiguration = other.numInterfacesInFirstConfiguration;
    firstInterfaceClass = other.firstInterfaceClass;
    firstInterfaceSubClass = other.firstInterfaceSubClass;
    firstInterfaceProtocol = other.firstInterfaceProtocol;
    hideClientInfo = other.hideClientInfo;
    return *this;
}
