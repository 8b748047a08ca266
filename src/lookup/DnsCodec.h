// DnsCodec: the multicast DNS packets of the search for servers, as pure functions over
// byte buffers: the PTR question for a service type, the reading of an answer packet into
// the servers it announces (address, port, name of each), and the choice of the address
// to dial.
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

// One server a packet announces: empty texts and port 0 where it did not say.
struct Answer {
    std::string ipv4;           // the last A record of the server's host
    std::string ipv6;           // the last AAAA record that is not link-local
    std::string ipv6LinkLocal;  // the last link-local (fe80::/10) AAAA record
    uint16_t port = 0;
    std::string name;  // first string of a TXT record, at most 31 bytes, whole characters

    // Names an address and a port: worth a connection.
    bool usable() const { return (!ipv4.empty() || !ipv6.empty() || !ipv6LinkLocal.empty()) && port != 0; }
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

// Reads one received packet into the servers it announces (`servers` cleared first), as
// DNS-SD links the records: each PTR record names a service instance; the SRV record of
// that name gives the port and the host name, the A and AAAA records of the host name the
// addresses, the TXT record of the instance name the name. Only complete servers (an
// address and a port) are given, in the order the PTR records name them. Without a PTR
// record naming an SRV record, every SRV record is a server. A packet with a single SRV
// record is one server: addresses and TXT not found by name are then taken from any record
// of the packet, the later of one type replacing the earlier.
// `queryResult` is the result of the socket's query (0 sent, -1 not sent; a positive value
// is a transaction id that the packet must carry). False when the packet is ignored:
// shorter than its header, another transaction, more than one question, or a question name
// that cannot be skipped.
bool parsePacket(const uint8_t* packet, size_t size, int queryResult, std::vector<Answer>& servers);

// The host text to dial for `answer`, "" when none can be reached as written. A link-local
// IPv6 address needs the interface the answer came in on (`scope`, an interface name); it
// becomes "<address>%<scope>", and without a scope it is passed over. With `preferIPv6` a
// usable IPv6 address (a global one before a link-local one) wins over the IPv4 address;
// without it the IPv4 address wins.
std::string chooseHost(const Answer& answer, bool preferIPv6, const std::string& scope);

}  // namespace DnsCodec
