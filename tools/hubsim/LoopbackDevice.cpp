/*
 * Implements the loopback and UAS simulated devices on top of SimDevice. The constructors build a
 * configuration block with addEndpoint and install it with setDescriptors. SimDevice then calls
 * bulk() and isoPacket() for each transfer while holding its mutex. In loop mode, OUT data is
 * appended to a FIFO for each endpoint number, and the IN partner drains it. In source mode, IN
 * data comes from one shared 65521-byte periodic pattern, with a separate stream position for each
 * endpoint number. A bulk IN that finds its FIFO empty returns false, and SimDevice parks the
 * request.
 */
#include "LoopbackDevice.h"

#include <cstring>

namespace hub {

namespace {

constexpr uint64_t kPeriod = 65521;

// Two periods back to back, so a run of up to one period is one slice.
const std::vector<uint8_t>& patternTable()
{
    // Built once on first use. Entry i depends only on i mod kPeriod: for example, j = 300 gives
    // 2100 + 1 = 2101, which is stored as 2101 mod 256 = 53.
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(2 * kPeriod);
        for (uint64_t i = 0; i < t.size(); ++i) {
            uint64_t j = i % kPeriod;
            t[i] = uint8_t(j * 7 + (j >> 8));
        }
        return t;
    }();
    return table;
}

}  // namespace

void fillStreamPattern(uint8_t* out, size_t len, uint64_t pos)
{
    const std::vector<uint8_t>& t = patternTable();
    while (len > 0) {
        // start is below kPeriod and n is at most kPeriod, so start + n never runs past the
        // doubled table. For example, pos 65520 with len 3 copies entries 65520 to 65522, and the
        // last two of these equal entries 0 and 1.
        size_t start = size_t(pos % kPeriod);
        size_t n = len < kPeriod ? len : size_t(kPeriod);
        std::memcpy(out, t.data() + start, n);
        out += n;
        len -= n;
        pos += n;
    }
}

LoopbackDevice::LoopbackDevice(const SimDeviceConfig& config, Mode mode, size_t capacity)
    : SimDevice(config), mode_(mode), capacity_(capacity)
{
    // setDescriptors generates the device descriptor itself; this call supplies only the
    // configuration block that follows it.
    setDescriptors(loopbackConfiguration());
}

std::vector<uint8_t> LoopbackDevice::loopbackConfiguration() const
{
    const bool ss = superSpeed();
    const uint16_t bulkMax = bulkMaxPacket();
    const uint16_t intMax = config_.speed == 0 ? 8 : 64;
    const uint16_t isoMax = config_.speed >= 2 ? 1024 : 1023;
    const uint8_t interval = config_.speed >= 2 ? 4 : 1;  // 1 ms either way
    // The configuration header leaves wTotalLength zero until every endpoint is appended.
    // bmAttributes 0x80 marks the device bus-powered, and bMaxPower 50 is in units of 2 mA.
    std::vector<uint8_t> cfg = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                                9, 4, 0, 0, uint8_t(config_.speed == 0 ? 4 : 6), 0xff, 0, 0, 0};
    if (config_.speed != 0) {  // low speed has no bulk or isochronous endpoints
        // On SuperSpeed the bulk endpoints announce maxBurst 15, the largest the companion field
        // allows (16 packets per burst).
        addEndpoint(cfg, 0x81, 2, bulkMax, 0, ss, ss ? 15 : 0);
        addEndpoint(cfg, 0x01, 2, bulkMax, 0, ss, ss ? 15 : 0);
    }
    addEndpoint(cfg, 0x82, 3, intMax, interval, ss);
    addEndpoint(cfg, 0x02, 3, intMax, interval, ss);
    if (config_.speed != 0) {
        addEndpoint(cfg, 0x83, 1, isoMax, config_.speed >= 2 ? 1 : 1, ss);
        addEndpoint(cfg, 0x03, 1, isoMax, 1, ss);
    }
    // wTotalLength is written little-endian from the final size, so endpoints can be added above
    // without a manual count.
    cfg[2] = uint8_t(cfg.size());
    cfg[3] = uint8_t(cfg.size() >> 8);
    return cfg;
}

void LoopbackDevice::rewind()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sourcePos_.fill(0);
}

size_t LoopbackDevice::stored(uint8_t number) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // number & 15 keeps the index inside the 16 FIFOs whatever byte is passed.
    return fifos_[number & 15].size();
}

bool LoopbackDevice::put(uint8_t number, const uint8_t* data, uint32_t length)
{
    Fifo& f = fifos_[number & 15];
    // A write that would push the unread bytes past capacity_ is refused whole, not truncated;
    // bulk() and isoPacket() report the refusal as -75.
    if (f.size() + length > capacity_)
        return false;
    // For example, with 100 bytes held and head at 60, the 60 consumed bytes are erased and 40
    // unread bytes remain at head 0.
    if (f.head > 0 && f.head >= f.bytes.size() / 2) {
        // Drop what has been read once it is half the buffer, so memory stays bounded.
        f.bytes.erase(f.bytes.begin(), f.bytes.begin() + long(f.head));
        f.head = 0;
    }
    f.bytes.insert(f.bytes.end(), data, data + length);
    return true;
}

int32_t LoopbackDevice::take(uint8_t number, uint8_t* in, uint32_t length)
{
    Fifo& f = fifos_[number & 15];
    // Returns fewer bytes than asked when less is stored, and 0 when the FIFO is empty; only
    // zero-length bulk INs and isochronous INs reach this with an empty FIFO.
    size_t n = std::min<size_t>(f.size(), length);
    std::memcpy(in, f.bytes.data() + f.head, n);
    f.head += n;
    if (f.head == f.bytes.size()) {
        f.bytes.clear();
        f.head = 0;
    }
    return int32_t(n);
}

bool LoopbackDevice::bulk(uint8_t endpoint, const uint8_t* data, uint32_t length, uint8_t* in,
                          int32_t& result)
{
    const uint8_t number = endpoint & 15;
    if (!(endpoint & 0x80)) {
        if (mode_ == Mode::Loop && !put(number, data, length)) {
            result = -75;  // -EOVERFLOW: the loop is full
            return true;
        }
        result = int32_t(length);
        return true;
    }
    if (mode_ == Mode::Source) {
        // Each endpoint number keeps its own position, so reads interleaved across IN endpoints
        // each see a continuous stream.
        fillStreamPattern(in, length, sourcePos_[number]);
        sourcePos_[number] += length;
        result = int32_t(length);
        return true;
    }
    // Returning false leaves result unset, and SimDevice parks the request; a zero-length IN
    // completes at once with 0.
    if (length > 0 && fifos_[number].size() == 0)
        return false;
    result = take(number, in, length);
    return true;
}

int32_t LoopbackDevice::isoPacket(uint8_t endpoint, const uint8_t* data, uint32_t length,
                                  uint8_t* in)
{
    const uint8_t number = endpoint & 15;
    if (!(endpoint & 0x80)) {
        if (mode_ == Mode::Loop && !put(number, data, length))
            return -75;
        return int32_t(length);
    }
    if (mode_ == Mode::Source) {
        fillStreamPattern(in, length, sourcePos_[number]);
        sourcePos_[number] += length;
        return int32_t(length);
    }
    // An isochronous IN never waits: it takes what is there.
    return take(number, in, length);
}

// Starts in loop mode with the default capacity, then replaces the loopback descriptors with its
// own, so only LoopbackDevice's data behaviour is kept.
UasDevice::UasDevice(const SimDeviceConfig& config) : LoopbackDevice(config, Mode::Loop)
{
    const bool ss = superSpeed();
    const uint16_t max = bulkMaxPacket();
    // Class 8, subclass 6 and protocol 0x50 are the mass-storage SCSI bulk-only codes.
    // bNumInterfaces stays 1 because both alternate settings belong to interface 0.
    std::vector<uint8_t> cfg = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                                // alternate 0: bulk-only transport
                                9, 4, 0, 0, 2, 8, 6, 0x50, 0};
    addEndpoint(cfg, 0x81, 2, max, 0, ss);
    addEndpoint(cfg, 0x02, 2, max, 0, ss);
    // alternate 1: UAS with its four pipes (command, status, data in, data out)
    cfg.insert(cfg.end(), {9, 4, 0, 1, 4, 8, 6, 0x62, 0});
    // Each entry is an endpoint address paired with the pipe ID written into its 0x24 pipe-usage
    // descriptor.
    const uint8_t pipes[4][2] = {{0x01, 1}, {0x82, 2}, {0x83, 3}, {0x04, 4}};
    for (const auto& pipe : pipes) {
        // superSpeed is passed as false so the companion can be written here by hand; its
        // bmAttributes of 5 announces 2^5 = 32 streams.
        addEndpoint(cfg, pipe[0], 2, max, 0, false);
        if (ss)  // streams on every pipe but the command pipe
            cfg.insert(cfg.end(), {6, 0x30, 0, uint8_t(pipe[1] == 1 ? 0 : 5), 0, 0});
        cfg.insert(cfg.end(), {4, 0x24, pipe[1], 0});
    }
    cfg[2] = uint8_t(cfg.size());
    cfg[3] = uint8_t(cfg.size() >> 8);
    setDescriptors(cfg);
}

}  // namespace hub
