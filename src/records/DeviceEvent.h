// DeviceEvent: one USB device as a server reports it, carried by EVT_DEVICE_INFO. Filled by
// the protocol handler from the device message and the reporting connection; the field
// names are also the attributes of <device> in the XML client state.
//
// A value record: each thread works on its own copy, so it carries no lock. It is copied
// often (every receiver of EVT_DEVICE_INFO takes one, the device table keeps one), so it
// also moves: a move swaps the texts instead of copying them.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <cstdint>

class DeviceEvent : public wxObject {
public:
    // Bits of `state`; 0 means the device has gone from its server.
    enum : uint8_t { StatePresent = 1, StateInUse = 2 };

    DeviceEvent() = default;
    DeviceEvent(const DeviceEvent& other) = default;
    DeviceEvent& operator=(const DeviceEvent& other) = default;
    DeviceEvent(DeviceEvent&& other) noexcept;
    DeviceEvent& operator=(DeviceEvent&& other) noexcept;
    ~DeviceEvent() override = default;

    bool isPresent() const { return (state & StatePresent) != 0; }
    bool isRemoved() const { return state == 0; }
    // In use by some client, this one or another.
    bool isInUse() const { return (state & StateInUse) != 0; }
    // Bound to the very connection the server gave this client, whatever the state.
    bool isBoundToThisClient() const { return boundConnectionUUID == connectionUUID; }
    // In use, and bound to this client.
    bool isInUseByThisClient() const { return isInUse() && isBoundToThisClient(); }
    bool isInUseByOtherClient() const { return isInUse() && boundConnectionUUID != connectionUUID; }

    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;                           // on its server
    uint16_t connectionId = 0;                      // from the reporting connection
    uint8_t state = 0;                              // StatePresent | StateInUse, or 0: removed
    wxString serverSerial;                          // copied from the connection
    wxString serverName;                            // copied from the connection
    wxString serverInterfaceName;                   // copied from the connection
    wxString deviceSerial;                          // empty when not carried
    std::array<uint8_t, 16> connectionUUID{};       // this client's connection, per the server
    std::array<uint8_t, 16> boundConnectionUUID{};  // the connection that uses the device
    std::array<uint8_t, 4> boundConnectionIp{};     // IPv4 of the using client, network order
    std::array<uint8_t, 16> boundConnectionIp6{};   // zero when not carried
    wxString boundClientHostname;                   // empty when not carried
    wxString nickname;
    wxString clientId;                              // empty when not carried
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;                    // do not show who uses the device

    wxDECLARE_DYNAMIC_CLASS(DeviceEvent);
};
