// HubPayloads: the payloads the hub builds (server hello, device record) from plain
// settings. Texts are copied as UTF-8 bytes up to their field's size (a text as long as
// its field has no NUL, on purpose, so tests can send one).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hub {

struct HelloSpec {
    uint8_t protocolVersion = 8;
    std::string serverName = "hubsim";
    std::string serial = "HUBSIM-0001";
    uint8_t uuid[16] = {0x48, 0x55, 0x42, 0x53, 0x49, 0x4d, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t major = 5, minor = 5, revision = 3;
    uint8_t remoteAdmin = 0;
    std::string hostname = "hubsim.local";
    std::string interfaceName = "lo";
    uint8_t waypostAvailable = 0, waypostEnabled = 0;
    uint8_t waypostId[16] = {};
    uint8_t waypostPin[4] = {};
    uint8_t waypostAuthorized = 0;
    uint8_t uasp = 0;
    uint32_t payloadLength = 724;  // the whole hello; shorter values cut it
};

struct DeviceSpec {
    uint16_t vendorId = 0x1d6b, productId = 0x0104;
    std::string vendor = "hubsim", product = "Loopback";
    uint32_t address = 1;
    uint8_t flags = 1;  // bit 0 present, bit 1 in use
    uint8_t boundUuid[16] = {};
    uint8_t boundIp4[4] = {};
    std::string nickname;
    uint8_t numConfigurations = 1, numInterfaces = 1;
    uint8_t interfaceClass = 0xff, interfaceSubClass = 0, interfaceProtocol = 0;
    std::string clientId;
    uint8_t boundIp6[16] = {};
    std::string deviceSerial = "0001";
    std::string boundHostname;
    uint8_t hideClientInfo = 0;
    uint32_t payloadLength = 499;  // the whole record; shorter values cut it
};

std::vector<uint8_t> buildHello(const HelloSpec& spec);
std::vector<uint8_t> buildDeviceInfo(const DeviceSpec& spec);

// Applies "key=value" settings; false with `why` on an unknown key or a bad value.
bool applyHello(HelloSpec& spec, const std::string& key, const std::string& value, std::string& why);
bool applyDevice(DeviceSpec& spec, const std::string& key, const std::string& value, std::string& why);

}  // namespace hub
