// DnsCodec: the multicast DNS packets of the search for servers, as pure functions over
// byte buffers: the PTR question for a service type, and the reading of an answer packet
// into the few values the search uses (address, port, name).
//
// No sockets, threads or state: callable from any thread. Every length and compression
// pointer is checked against the bytes actually received before anything is read; a
// pointer loop or an over-long name is refused, never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace DnsCodec {

const size_t kHeaderSize = 12;
const size_t kMaxServiceTypeBytes = 24;
const uint16_t kTypeA = 1;
const uint16_t kTypePtr = 12;
const uint16_t kTypeTxt = 16;
const uint16_t kTypeAaaa = 28;
const uint16_t kTypeSrv = 33;
const size_t kMaxNameBytes = 31;
const int kMaxPointers = 16;
const int kMaxNameSteps = 65;

// What one answer packet told: empty texts and port 0 when it did not say.
struct Answer {
    std::string ipv4;
    std::string ipv6;
    uint16_t port = 0;
    std::string name;  // first string of a TXT record, at most 31 bytes

    // Names an address and a port: worth a connection.
    bool usable() const { return (!ipv4.empty() || !ipv6.empty()) && port != 0; }
};

// Encodes "<serviceType>.local." as DNS labels (length byte, bytes; a zero byte at the
// end). False for a service type longer than 24 bytes, an empty label or a label longer
// than 63 bytes.
bool encodeServiceName(const std::string& serviceType, std::vector<uint8_t>& out);

// The PTR question for `serviceType`: id 0, flags 0, one question, class 0x8001 (unicast
// reply asked) or 0x0001 when `fromPort5353`. False when the name cannot be encoded or the
// packet would exceed `capacity` bytes.
bool buildPtrQuery(const std::string& serviceType, bool fromPort5353, std::vector<uint8_t>& out,
                   size_t capacity = 8192);

// Moves `pos` past the (possibly compressed) name that starts there; false, with `pos`
// unchanged, when the name runs past `size`, loops, or is too long.
bool skipName(const uint8_t* packet, size_t size, size_t& pos);

// Reads one received packet into `answer` (cleared first). `queryResult` is the result of
// the socket's query (0 sent, -1 not sent; a positive value is a transaction id that the
// packet must carry). False when the packet is ignored: shorter than its header, another
// transaction, more than one question, or a question name that cannot be skipped.
bool parsePacket(const uint8_t* packet, size_t size, int queryResult, Answer& answer);

}  // namespace DnsCodec
