// Fuzz entry for the multicast DNS answer reader: any bytes are a received packet. The
// reader must never read outside them, and what it reports must stay within its limits:
// complete servers only, no more than the packet has SRV records room for, names of at
// most 31 bytes, address texts no longer than an address can be.
#include "lookup/DnsCodec.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so a read past the end shows under the sanitizers.
    std::vector<uint8_t> packet(data, data + size);
    std::vector<DnsCodec::Answer> servers;
    DnsCodec::parsePacket(packet.data(), packet.size(), 0, servers);
    // Every server needs an SRV record of its own: at least its fixed fields and 8 bytes of
    // data (a name that cannot be read takes no bytes of its own).
    if (servers.size() > packet.size() / 18)
        abort();
    for (const DnsCodec::Answer& answer : servers) {
        if (!answer.usable() || answer.name.size() > DnsCodec::kMaxNameBytes || answer.ipv4.size() > 15 ||
            answer.ipv6.size() > 45 || answer.ipv6LinkLocal.size() > 45)
            abort();
        const std::string host = DnsCodec::chooseHost(answer, true, "eth0");
        if (host.empty() || host.size() > 45 + 5)
            abort();
    }
    for (size_t pos = 0; pos < packet.size(); ++pos) {
        size_t at = pos;
        if (DnsCodec::skipName(packet.data(), packet.size(), at) && (at <= pos || at > packet.size()))
            abort();
    }
    return 0;
}
