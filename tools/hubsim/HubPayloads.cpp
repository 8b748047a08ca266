/*
 * Builds the hello and device-record payloads at fixed byte offsets from their spec structs, and
 * applies text key=value settings to those specs. Each builder allocates the larger of the full
 * layout and payloadLength, zero-filled, writes every field, then resizes to payloadLength: a
 * shorter length cuts the tail and a longer one leaves zero padding. applyHello and applyDevice
 * map one key to one field, checking numbers against the field's range and byte strings against
 * its exact size.
 */
#include "HubPayloads.h"

#include "HubFrame.h"

#include <arpa/inet.h>
#include <cstring>

namespace hub {

namespace {

void putText(std::vector<uint8_t>& p, size_t offset, size_t field, const std::string& text)
{
    // At most `field` bytes are copied and no terminator is written. The buffer is zero-filled, so
    // a shorter text is followed by zeros: "HUBSIM-0001" in the 37-byte serial field leaves 26
    // zero bytes.
    memcpy(&p[offset], text.data(), std::min(field, text.size()));
}

bool number(const std::string& value, unsigned long long max, unsigned long long& out)
{
    try {
        size_t used = 0;
        // Base 0 reads "0x10" as hex, "010" as octal and "10" as decimal. Requiring `used` to
        // reach the end refuses trailing text such as "12ab", and parse errors thrown by stoull
        // become false.
        out = std::stoull(value, &used, 0);
        return used == value.size() && out <= max;
    } catch (...) {
        return false;
    }
}

template <class T>
bool setNumber(T& field, const std::string& value, std::string& why)
{
    unsigned long long v = 0;
    // T(~T(0)) is the largest value of T: 255 for uint8_t, 65535 for uint16_t, 4294967295 for
    // uint32_t. So "256" for a uint8_t field is refused rather than wrapped.
    if (!number(value, (unsigned long long)(T(~T(0))), v)) {
        why = "bad number " + value;
        return false;
    }
    field = T(v);
    return true;
}

bool setBytes(uint8_t* field, size_t size, const std::string& value, std::string& why)
{
    std::vector<uint8_t> b;
    // The value needs exactly twice `size` hex digits: 32 for a 16-byte uuid, 8 for the 4-byte
    // waypost pin.
    if (!parseHex(value, b) || b.size() != size) {
        why = "want " + std::to_string(size * 2) + " hex digits";
        return false;
    }
    memcpy(field, b.data(), size);
    return true;
}

}  // namespace

std::vector<uint8_t> buildHello(const HelloSpec& s)
{
    // Bytes 166-167 between the serial and the uuid are never written and stay zero. With
    // hellolen=200, the final resize keeps bytes 0-199, which ends 12 bytes into the hostname
    // field.
    std::vector<uint8_t> p(std::max<uint32_t>(724, s.payloadLength), 0);
    p[0] = s.protocolVersion;
    putText(p, 1, 128, s.serverName);
    putText(p, 129, 37, s.serial);
    memcpy(&p[168], s.uuid, 16);
    p[184] = s.major;
    p[185] = s.minor;
    p[186] = s.revision;
    p[187] = s.remoteAdmin;
    putText(p, 188, 256, s.hostname);
    putText(p, 444, 256, s.interfaceName);
    p[700] = s.waypostAvailable;
    p[701] = s.waypostEnabled;
    memcpy(&p[702], s.waypostId, 16);
    memcpy(&p[718], s.waypostPin, 4);
    p[722] = s.waypostAuthorized;
    p[723] = s.uasp;
    p.resize(s.payloadLength);
    return p;
}

std::vector<uint8_t> buildDeviceInfo(const DeviceSpec& s)
{
    std::vector<uint8_t> p(std::max<uint32_t>(499, s.payloadLength), 0);
    // The ids go low byte first, as put32 writes the address.
    p[0] = uint8_t(s.vendorId);
    p[1] = uint8_t(s.vendorId >> 8);
    p[2] = uint8_t(s.productId);
    p[3] = uint8_t(s.productId >> 8);
    putText(p, 4, 64, s.vendor);
    putText(p, 68, 64, s.product);
    put32(&p[132], s.address);
    p[136] = s.flags;
    memcpy(&p[137], s.boundUuid, 16);
    memcpy(&p[153], s.boundIp4, 4);
    putText(p, 157, 64, s.nickname);
    p[221] = s.numConfigurations;
    p[222] = s.numInterfaces;
    p[223] = s.interfaceClass;
    p[224] = s.interfaceSubClass;
    p[225] = s.interfaceProtocol;
    putText(p, 226, 64, s.clientId);
    memcpy(&p[290], s.boundIp6, 16);
    putText(p, 306, 128, s.deviceSerial);
    putText(p, 434, 64, s.boundHostname);
    p[498] = s.hideClientInfo;
    p.resize(s.payloadLength);
    return p;
}

bool applyHello(HelloSpec& s, const std::string& k, const std::string& v, std::string& why)
{
    // Texts are stored whole here and cut to their field only when the payload is built. Numeric
    // keys check the value against the field's own width.
    if (k == "protocol") return setNumber(s.protocolVersion, v, why);
    if (k == "name") { s.serverName = v; return true; }
    if (k == "serial") { s.serial = v; return true; }
    if (k == "uuid") return setBytes(s.uuid, 16, v, why);
    if (k == "major") return setNumber(s.major, v, why);
    if (k == "minor") return setNumber(s.minor, v, why);
    if (k == "revision") return setNumber(s.revision, v, why);
    if (k == "remoteadmin") return setNumber(s.remoteAdmin, v, why);
    if (k == "hostname") { s.hostname = v; return true; }
    if (k == "interface") { s.interfaceName = v; return true; }
    if (k == "waypostavailable") return setNumber(s.waypostAvailable, v, why);
    if (k == "waypostenabled") return setNumber(s.waypostEnabled, v, why);
    if (k == "waypostid") return setBytes(s.waypostId, 16, v, why);
    if (k == "waypostpin") return setBytes(s.waypostPin, 4, v, why);
    if (k == "waypostauthorized") return setNumber(s.waypostAuthorized, v, why);
    if (k == "uasp") return setNumber(s.uasp, v, why);
    if (k == "hellolen") return setNumber(s.payloadLength, v, why);
    why = "unknown hello key " + k;
    return false;
}

bool applyDevice(DeviceSpec& s, const std::string& k, const std::string& v, std::string& why)
{
    if (k == "vid") return setNumber(s.vendorId, v, why);
    if (k == "pid") return setNumber(s.productId, v, why);
    if (k == "vendor") { s.vendor = v; return true; }
    if (k == "product") { s.product = v; return true; }
    if (k == "address") return setNumber(s.address, v, why);
    if (k == "state") return setNumber(s.flags, v, why);
    if (k == "bounduuid") return setBytes(s.boundUuid, 16, v, why);
    // inet_pton writes the dotted address into the 4 bytes in network order; anything it refuses
    // is reported as a bad ip.
    if (k == "ip") {
        if (inet_pton(AF_INET, v.c_str(), s.boundIp4) != 1) { why = "bad ip " + v; return false; }
        return true;
    }
    if (k == "nickname") { s.nickname = v; return true; }
    if (k == "configs") return setNumber(s.numConfigurations, v, why);
    if (k == "interfaces") return setNumber(s.numInterfaces, v, why);
    if (k == "class") return setNumber(s.interfaceClass, v, why);
    if (k == "subclass") return setNumber(s.interfaceSubClass, v, why);
    // Here "protocol" sets the interface protocol, while in applyHello the same key sets the
    // hello's protocol version.
    if (k == "protocol") return setNumber(s.interfaceProtocol, v, why);
    if (k == "clientid") { s.clientId = v; return true; }
    if (k == "ip6") {
        if (inet_pton(AF_INET6, v.c_str(), s.boundIp6) != 1) { why = "bad ip6 " + v; return false; }
        return true;
    }
    if (k == "serial") { s.deviceSerial = v; return true; }
    if (k == "boundhost") { s.boundHostname = v; return true; }
    if (k == "hide") return setNumber(s.hideClientInfo, v, why);
    // A short len cuts the record as described for the builder, for example len=100 ends inside
    // the product text.
    if (k == "len") return setNumber(s.payloadLength, v, why);
    why = "unknown device key " + k;
    return false;
}

}  // namespace hub
