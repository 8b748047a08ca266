#include "lookup/DnsCodec.h"

#include "app/Utf8Cut.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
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

// Longest name (in its uncompressed wire form) that is compared with others; a longer one
// is still skipped but matches nothing.
const size_t kMaxComparedNameBytes = 255;

// Walks the (possibly compressed) name at `pos`. When `key` is given it receives the name
// in uncompressed wire form with ASCII letters in lower case (names compare without
// regard to case), or is left empty when the name is too long to compare.
bool walkName(const uint8_t* p, size_t size, size_t& pos, std::string* key)
{
    size_t at = pos;
    size_t endAfterPointer = 0;  // 0: no pointer followed yet
    int pointers = 0;
    std::string name;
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
            if (key) {
                name.push_back('\0');
                *key = name.size() <= kMaxComparedNameBytes ? name : std::string();
            }
            return true;
        }
        // A label: its bytes must all lie inside the packet.
        if (size_t(b) > size - at - 1)
            return false;
        if (key && name.size() <= kMaxComparedNameBytes) {
            name.push_back(char(b));
            for (size_t i = at + 1; i <= at + b; ++i)
                name.push_back(char(p[i] >= 'A' && p[i] <= 'Z' ? p[i] + ('a' - 'A') : p[i]));
        }
        at += 1 + size_t(b);
    }
}

// One record whose data lies within the packet. `name` is empty when the record's name
// could not be read (it then matches nothing).
struct Record {
    uint16_t type;
    std::string name;
    size_t data;
    uint16_t length;
};

// The name inside a record's data at `offset`, "" when it cannot be read or runs past the
// data.
std::string nameInData(const uint8_t* p, size_t size, const Record& r, size_t offset)
{
    if (offset >= r.length)
        return std::string();
    size_t pos = r.data + offset;
    std::string key;
    return walkName(p, size, pos, &key) && pos <= r.data + r.length ? key : std::string();
}

// Parses `count` records from `pos` into `records`; returns how many were parsed before
// the packet ran out.
uint16_t parseSection(const uint8_t* p, size_t size, size_t& pos, uint16_t count, std::vector<Record>& records)
{
    uint16_t parsed = 0;
    for (uint16_t i = 0; i < count; ++i) {
        // A name that cannot be skipped leaves the fixed fields read from where it started.
        std::string name;
        if (!walkName(p, size, pos, &name))
            name.clear();
        if (pos > size || size - pos < 10)
            break;
        const uint16_t type = readU16At(p, pos);
        const uint16_t length = readU16At(p, pos + 8);
        const size_t data = pos + 10;
        if (length <= size - data) {
            ++parsed;
            records.push_back(Record{type, std::move(name), data, length});
        }
        pos = data + length;
    }
    return parsed;
}

bool isLinkLocal(const uint8_t* address)
{
    return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

void applyAddress(const uint8_t* p, const Record& r, Answer& answer)
{
    if (r.type == kTypeA) {
        uint8_t address[4] = {};
        if (r.length == sizeof address)
            memcpy(address, p + r.data, sizeof address);
        answer.ipv4 = addressText(AF_INET, address);
    } else {
        uint8_t address[16] = {};
        if (r.length == sizeof address)
            memcpy(address, p + r.data, sizeof address);
        (isLinkLocal(address) ? answer.ipv6LinkLocal : answer.ipv6) = addressText(AF_INET6, address);
    }
}

void applyTxt(const uint8_t* p, const Record& r, Answer& answer)
{
    answer.name.clear();
    if (r.length == 0)
        return;
    size_t n = p[r.data];
    if (n > size_t(r.length) - 1)
        n = size_t(r.length) - 1;
    const char* text = reinterpret_cast<const char*>(p + r.data + 1);
    n = utf8CutPoint(text, n, kMaxNameBytes);
    // A NUL inside ends the name, as it would a C string.
    answer.name.assign(text, strnlen(text, n));
}

// An SRV record: its instance name, port (0 when the data is too short) and host name.
struct Service {
    const Record* record;
    uint16_t port;
    std::string target;
};

// The SRV records that are servers: those PTR records name (in their order), else all.
std::vector<Service> servicesOf(const uint8_t* p, size_t size, const std::vector<Record>& records)
{
    std::vector<Service> all;
    std::vector<std::string> instances;
    for (const Record& r : records) {
        if (r.type == kTypeSrv)
            all.push_back(Service{&r, r.length > 7 ? readU16At(p, r.data + 4) : uint16_t(0), nameInData(p, size, r, 6)});
        else if (r.type == kTypePtr) {
            const std::string instance = nameInData(p, size, r, 0);
            if (!instance.empty() && std::find(instances.begin(), instances.end(), instance) == instances.end())
                instances.push_back(instance);
        }
    }
    // The same name twice: the later record stands.
    auto last = [&all](const std::string& name) -> const Service* {
        for (auto s = all.rbegin(); s != all.rend(); ++s)
            if (!name.empty() && s->record->name == name)
                return &*s;
        return nullptr;
    };
    std::vector<Service> named;
    for (const std::string& instance : instances)
        if (const Service* s = last(instance))
            named.push_back(*s);
    if (!named.empty())
        return named;
    std::vector<Service> services;
    for (const Service& s : all)
        if (last(s.record->name) == nullptr || last(s.record->name) == &s)
            services.push_back(s);
    return services;
}

// The server that `service` announces. `single`: the packet's only SRV record, which
// also takes addresses and TXT not linked to it by name.
Answer answerFor(const uint8_t* p, const std::vector<Record>& records, const Service& service, bool single)
{
    Answer answer;
    answer.port = service.port;
    auto apply = [&](auto wanted, const std::string& name, auto applyOne) {
        bool found = false;
        for (const Record& r : records)
            if (wanted(r.type) && !name.empty() && r.name == name) {
                applyOne(p, r, answer);
                found = true;
            }
        if (!found && single)
            for (const Record& r : records)
                if (wanted(r.type))
                    applyOne(p, r, answer);
    };
    apply([](uint16_t t) { return t == kTypeA || t == kTypeAaaa; }, service.target, applyAddress);
    apply([](uint16_t t) { return t == kTypeTxt; }, service.record->name, applyTxt);
    return answer;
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
    return walkName(p, size, pos, nullptr);
}

bool parsePacket(const uint8_t* p, size_t size, int queryResult, std::vector<Answer>& servers)
{
    servers.clear();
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
    std::vector<Record> records;
    if (parseSection(p, size, pos, answers, records) == answers &&
        parseSection(p, size, pos, authorities, records) == authorities)
        parseSection(p, size, pos, additionals, records);

    const size_t srvRecords = size_t(std::count_if(records.begin(), records.end(),
                                                   [](const Record& r) { return r.type == kTypeSrv; }));
    for (const Service& service : servicesOf(p, size, records)) {
        Answer answer = answerFor(p, records, service, srvRecords == 1);
        if (answer.usable())
            servers.push_back(std::move(answer));
    }
    return true;
}

std::string chooseHost(const Answer& answer, bool preferIPv6, const std::string& scope)
{
    std::string ipv6 = answer.ipv6;
    if (ipv6.empty() && !answer.ipv6LinkLocal.empty() && !scope.empty())
        ipv6 = answer.ipv6LinkLocal + "%" + scope;
    if (preferIPv6 && !ipv6.empty())
        return ipv6;
    return answer.ipv4.empty() ? ipv6 : answer.ipv4;
}

}  // namespace DnsCodec
