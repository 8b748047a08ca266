// Fuzz entry for the multicast DNS answer reader: any bytes are a received packet. The
// reader must never read outside them, and what it reports must stay within its limits.
#include "lookup/DnsCodec.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so a read past the end shows under the sanitizers.
    std::vector<uint8_t> packet(data, data + size);
    DnsCodec::Answer answer;
    DnsCodec::parsePacket(packet.data(), packet.size(), 0, answer);
    if (answer.name.size() > DnsCodec::kMaxNameBytes || answer.ipv4.size() > 15 || answer.ipv6.size() > 45)
        abort();
    for (size_t pos = 0; pos < packet.size(); ++pos) {
        size_t at = pos;
        if (DnsCodec::skipName(packet.data(), packet.size(), at) && (at <= pos || at > packet.size()))
            abort();
    }
    return 0;
}
