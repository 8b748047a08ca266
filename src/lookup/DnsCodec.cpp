#include "lookup/DnsCodec.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace DnsCodec {

namespace {

uint16_t readU16At(const uint8_t* p, size_t offset)
{
    return uint16_t(p[offset] << 8 | p[offset + 1]);
}

void putU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Numeric text of an address; empty when the conversion fails.
std::string addressText(int family, const void* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(family, address, text, sizeof text) ? std::string(text) : std::string();
}

void applyRecord(const uint8_t* data, uint16_t type, uint16_t length, Answer& answer)
{
    switch (type) {
    case kTypeA: {
        uint8_t address[4] = {};
        if (length == sizeof address)
            memcpy(address, data, sizeof address);
        answer.ipv4 = addressText(AF_INET, address);
        break;
    }
    case kTypeAaaa: {
        uint8_t address[16] = {};
        if (length == sizeof address)
            memcpy(address, data, sizeof address);
        answer.ipv6 = addressText(AF_INET6, address);
        break;
    }
    case kTypeSrv:
        // Priority, weight, then the port; the target name is not used.
        answer.port = length > 7 ? readU16At(data, 4) : 0;
        break;
    case kTypeTxt: {
        answer.name.clear();
        if (length == 0)
            break;
        size_t n = data[0];
        if (n > size_t(length) - 1)
            n = size_t(length) - 1;
        if (n > kMaxNameBytes)
            n = kMaxNameBytes;
        const char* text = reinterpret_cast<const char*>(data + 1);
        // A NUL inside ends the name, as it would a C string.
        answer.name.assign(text, strnlen(text, n));
        break;
    }
    default:
        break;
    }
}

// Parses `count` records from `pos`; returns how many were parsed before the packet ran
// out.
uint16_t parseSection(const uint8_t* p, size_t size, size_t& pos, uint16_t count, Answer& answer)
{
    uint16_t parsed = 0;
    for (uint16_t i = 0; i < count; ++i) {
        // A name that cannot be skipped leaves the fixed fields read from where it started.
        skipName(p, size, pos);
        if (pos > size || size - pos < 10)
            break;
        const uint16_t type = readU16At(p, pos);
        const uint16_t length = readU16At(p, pos + 8);
        const size_t data = pos + 10;
        if (length <= size - data) {
            ++parsed;
            applyRecord(p + data, type, length, answer);
        }
        pos = data + length;
    }
    return parsed;
}

}  // namespace

bool encodeServiceName(const std::string& serviceType, std::vector<uint8_t>& out)
{
    if (serviceType.size() > kMaxServiceTypeBytes)
        return false;
    std::string name = serviceType + ".local.";
    name.pop_back();  // the final full stop
    std::vector<uint8_t> encoded;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const size_t end = dot == std::string::npos ? name.size() : dot;
        const size_t label = end - start;
        if (label == 0 || label > 63)
            return false;
        encoded.push_back(uint8_t(label));
        encoded.insert(encoded.end(), name.begin() + long(start), name.begin() + long(end));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    encoded.push_back(0);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return true;
}

bool buildPtrQuery(const std::string& serviceType, bool fromPort5353, std::vector<uint8_t>& out, size_t capacity)
{
    std::vector<uint8_t> q;
    const uint16_t header[6] = {0, 0, 1, 0, 0, 0};
    for (uint16_t word : header)
        putU16(q, word);
    if (!encodeServiceName(serviceType, q))
        return false;
    putU16(q, kTypePtr);
    putU16(q, fromPort5353 ? 0x0001 : 0x8001);
    if (q.size() > capacity)
        return false;
    out.swap(q);
    return true;
}

bool skipName(const uint8_t* p, size_t size, size_t& pos)
{
    size_t at = pos;
    size_t endAfterPointer = 0;  // 0: no pointer followed yet
    int pointers = 0;
    for (int steps = 0;;) {
        if (at >= size)
            return false;
        const uint8_t b = p[at];
        if (b >= 192) {
            if (size - at < 2 || ++pointers > kMaxPointers)
                return false;
            const size_t target = size_t(b & 0x3f) << 8 | p[at + 1];
            if (target >= size)
                return false;
            if (endAfterPointer == 0)
                endAfterPointer = at + 2;
            at = target;
            continue;
        }
        if (++steps > kMaxNameSteps)
            return false;
        if (b == 0) {
            pos = endAfterPointer ? endAfterPointer : at + 1;
            return true;
        }
        // A label: its bytes must all lie inside the packet.
        if (size_t(b) > size - at - 1)
            return false;
        at += 1 + size_t(b);
    }
}

bool parsePacket(const uint8_t* p, size_t size, int queryResult, Answer& answer)
{
    answer = Answer();
    if (!p || size < kHeaderSize)
        return false;
    const uint16_t id = readU16At(p, 0);
    const uint16_t questions = readU16At(p, 4);
    const uint16_t answers = readU16At(p, 6);
    const uint16_t authorities = readU16At(p, 8);
    const uint16_t additionals = readU16At(p, 10);
    if (queryResult > 0 && queryResult != id)
        return false;
    if (questions > 1)
        return false;
    size_t pos = kHeaderSize;
    if (questions == 1) {
        if (!skipName(p, size, pos))
            return false;
        pos += 4;  // type and class
    }
    if (parseSection(p, size, pos, answers, answer) == answers &&
        parseSection(p, size, pos, authorities, answer) == authorities)
        parseSection(p, size, pos, additionals, answer);
    return true;
}

}  // namespace DnsCodec
