// Simulated devices of the hub simulator: their descriptors, and their answers to the
// transfer messages, first called directly (answers collected, no socket), then over TCP
// with a framing written here.
#include "HubSimulator.h"
#include "LoopbackDevice.h"
#include "SimDevice.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hub;

// Tests the hub simulator's simulated USB devices in two ways: first by calling handle() directly
// with hand-built messages and collecting the answer frames a callback receives, then over a TCP
// connection to a started HubSimulator, using framing the test writes itself. Helpers build
// control, bulk, isochronous and endpoint messages addressed to 7, and parseMessage reads the
// 33-byte header back out of each answer. Collector keeps answers under a mutex so answers sent
// from a device's own thread can be awaited. walk checks descriptor blocks the way a host would,
// and the tests compare statuses, lengths and payloads with fixed expectations.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Appends the least significant byte first, so 0x12345678 becomes 78 56 34 12.
void putLe32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

// One answer as the test reads it: header fields and payload.
struct Answer {
    uint8_t type = 0;
    uint64_t requestId = 0;
    uint32_t address = 0;
    std::vector<uint8_t> payload;
    // Reports a test failure and returns 0 when fewer than 4 bytes remain at `off`, so a short
    // payload is never read past its end.
    int32_t i32(size_t off) const
    {
        EXPECT_LE(off + 4, payload.size());
        return off + 4 <= payload.size() ? int32_t(le32(&payload[off])) : 0;
    }
};

// Header as read here: type at byte 0, request id in 8 little-endian bytes at 17, address at 25,
// payload length at 29, payload from 33.
Answer parseMessage(const uint8_t* m, size_t size)
{
    Answer a;
    EXPECT_GE(size, 33u);
    a.type = m[0];
    uint64_t id = 0;
    // Walks from byte 24 down to byte 17 so that byte 17 ends up lowest, i.e. little-endian.
    for (int i = 7; i >= 0; --i)
        id = id << 8 | m[17 + i];
    a.requestId = id;
    a.address = le32(m + 25);
    uint32_t len = le32(m + 29);
    // For example, a 4-byte payload must come in a 37-byte message.
    EXPECT_EQ(len + 33, size) << "header length must match the bytes sent";
    a.payload.assign(m + 33, m + size);
    return a;
}

// Collects a device's answers (frames) in order.
class Collector {
public:
    // The callback captures `this`, so the Collector must outlive every device that may still
    // answer through it.
    AnswerFn fn()
    {
        return [this](const uint8_t* frame, size_t size) {
            // Each frame starts with an 8-byte prefix: a word that must be zero, then the length
            // of the message that follows it.
            EXPECT_GE(size, 8u);
            EXPECT_EQ(le32(frame), 0u) << "answers go out uncompressed";
            EXPECT_EQ(le32(frame + 4), size - 8);
            // Answers can arrive from a device's own thread (see the service test), so the vector
            // is only touched under the mutex.
            std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(parseMessage(frame + 8, size - 8));
            cond.notify_all();
        };
    }
    // Gives up after 20 seconds and returns false, so a missing answer fails the test instead of
    // hanging it.
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Answer> answers;
};

// The payload starts with eight zero bytes before the setup packet, then any OUT data; the answer
// carries status at 8, length at 12 and data from 16.
Message ctrl(uint64_t id, std::vector<uint8_t> setup, std::vector<uint8_t> out = {})
{
    Message m;
    m.type = kMsgCtrlTransfer;
    m.requestId = id;
    m.address = 7;
    m.payload.assign(8, 0);
    m.payload.insert(m.payload.end(), setup.begin(), setup.end());
    m.payload.insert(m.payload.end(), out.begin(), out.end());
    return m;
}

// Payload: endpoint word, a zero byte, the word 3, the transfer length, then OUT data, so data
// starts at byte 13.
Message bulk(uint64_t id, uint8_t ep, uint32_t length, const std::vector<uint8_t>& out = {})
{
    Message m;
    m.type = kMsgBulkIntTransfer;
    m.requestId = id;
    m.address = 7;
    putLe32(m.payload, ep);
    m.payload.push_back(0);
    putLe32(m.payload, 3);
    putLe32(m.payload, length);
    m.payload.insert(m.payload.end(), out.begin(), out.end());
    return m;
}

// Payload: endpoint word, zero byte, total length, start frame, packet count (at byte 13), then 12
// bytes per packet (its length and two zero words), then OUT data.
Message iso(uint64_t id, uint8_t ep, const std::vector<uint32_t>& lengths,
            const std::vector<uint8_t>& out = {})
{
    Message m;
    m.type = kMsgIsoTransfer2;
    m.requestId = id;
    m.address = 7;
    uint32_t total = 0;
    for (uint32_t l : lengths)
        total += l;
    putLe32(m.payload, ep);
    m.payload.push_back(0);
    putLe32(m.payload, total);
    putLe32(m.payload, 99);  // start frame
    putLe32(m.payload, uint32_t(lengths.size()));
    for (uint32_t l : lengths) {
        putLe32(m.payload, l);
        putLe32(m.payload, 0);
        putLe32(m.payload, 0);
    }
    m.payload.insert(m.payload.end(), out.begin(), out.end());
    return m;
}

// Carries only the endpoint word; used for cancel and clear-halt, with the request id left at its
// default.
Message endpointMessage(uint8_t type, uint8_t ep)
{
    Message m;
    m.type = type;
    m.address = 7;
    putLe32(m.payload, ep);
    return m;
}

// Address 7 matches the messages the helpers build; tests that inspect answers right after
// handle() returns use the default service time of zero.
SimDeviceConfig config(uint8_t speed, uint32_t serviceUs = 0)
{
    SimDeviceConfig c;
    c.address = 7;
    c.speed = speed;
    c.serviceUs = serviceUs;
    return c;
}

// Walks a descriptor block as a host would; every length must add up.
struct Walk {
    bool ok = true;
    std::vector<std::vector<uint8_t>> interfaces, endpoints;
    size_t companions = 0, pipeUsages = 0;
};

// Requires an 18-byte device descriptor (type 1) followed by a 9-byte configuration descriptor
// (type 2) whose total length covers everything after the device descriptor; e.g. a 50-byte block
// needs a total length of 32.
Walk walk(const std::vector<uint8_t>& d)
{
    Walk w;
    if (d.size() < 18 + 9 || d[0] != 18 || d[1] != 1 || d[18] != 9 || d[19] != 2 ||
        size_t(d[20] | d[21] << 8) != d.size() - 18) {
        w.ok = false;
        return w;
    }
    size_t pos = 18 + 9;
    while (pos < d.size()) {
        uint8_t len = d[pos];
        // A length below 2 is rejected because a zero length would never advance `pos`; a
        // descriptor running past the block also fails the walk.
        if (len < 2 || pos + len > d.size()) {
            w.ok = false;
            return w;
        }
        std::vector<uint8_t> desc(d.begin() + long(pos), d.begin() + long(pos + len));
        if (d[pos + 1] == 4)
            w.interfaces.push_back(desc);
        else if (d[pos + 1] == 5)
            w.endpoints.push_back(desc);
        else if (d[pos + 1] == 0x30)
            ++w.companions;
        else if (d[pos + 1] == 0x24)
            ++w.pipeUsages;
        pos += len;
    }
    return w;
}

// Speeds 0 to 3 give low, full, high and super; super-speed rows must add one companion descriptor
// (type 0x30) per endpoint, and UAS rows four pipe-usage descriptors (type 0x24).
TEST(SimDeviceDescriptors, RealDescriptorsPerKindAndSpeed)
{
    struct Row {
        const char* name;
        std::shared_ptr<SimDevice> dev;
        uint16_t bcdUsb;
        size_t endpoints, companions, pipeUsages;
        uint16_t bulkMax;
    };
    Row rows[] = {
        {"loopback high", std::make_shared<LoopbackDevice>(config(2), LoopbackDevice::Mode::Loop),
         0x0200, 6, 0, 0, 512},
        {"loopback full", std::make_shared<LoopbackDevice>(config(1), LoopbackDevice::Mode::Loop),
         0x0110, 6, 0, 0, 64},
        {"loopback low", std::make_shared<LoopbackDevice>(config(0), LoopbackDevice::Mode::Loop),
         0x0110, 2, 0, 0, 0},
        {"loopback super", std::make_shared<LoopbackDevice>(config(3), LoopbackDevice::Mode::Loop),
         0x0300, 6, 6, 0, 1024},
        {"uas high", std::make_shared<UasDevice>(config(2)), 0x0200, 6, 0, 4, 512},
        {"uas super", std::make_shared<UasDevice>(config(3)), 0x0300, 6, 6, 4, 1024},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t>& d = r.dev->descriptorBlock();
        Walk w = walk(d);
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(d[2] | d[3] << 8, r.bcdUsb);
        EXPECT_EQ(w.endpoints.size(), r.endpoints);
        EXPECT_EQ(w.companions, r.companions);
        EXPECT_EQ(w.pipeUsages, r.pipeUsages);
        for (const auto& ep : w.endpoints) {
            // Bit pattern 2 in bmAttributes marks a bulk endpoint; its wMaxPacketSize sits in
            // bytes 4 and 5.
            if ((ep[3] & 3) == 2) {
                EXPECT_EQ(ep[4] | ep[5] << 8, r.bulkMax);
            }
        }
        EXPECT_EQ(r.dev->speed(), r.dev->config().speed);
    }
    // The UAS device: mass storage, bulk-only in alternate 0, UAS in alternate 1.
    Walk uas = walk(rows[4].dev->descriptorBlock());
    // Byte 5 is the interface class, byte 7 its protocol and byte 3 the alternate setting of each
    // interface descriptor.
    ASSERT_EQ(uas.interfaces.size(), 2u);
    EXPECT_EQ(uas.interfaces[0][5], 8);
    EXPECT_EQ(uas.interfaces[0][7], 0x50);
    EXPECT_EQ(uas.interfaces[1][3], 1);
    EXPECT_EQ(uas.interfaces[1][7], 0x62);
    EXPECT_EQ(rows[4].dev->interfaceClass(), 8);
}

// Device descriptor asked for 64 gets only 18 bytes; configuration asked for 9 gets its header,
// asked for 255 the whole block; string 2 in language 0x0409 gives the name; configuration 1 is
// accepted and 7 stalls (-32), as does the unknown vendor request; GET_CONFIGURATION then reports
// 1.
TEST(SimDeviceControl, StandardRequests)
{
    LoopbackDevice dev(config(2), LoopbackDevice::Mode::Loop);
    Collector c;
    dev.handle(ctrl(1, {0x80, 6, 0, 1, 0, 0, 64, 0}), c.fn());
    dev.handle(ctrl(2, {0x80, 6, 0, 2, 0, 0, 9, 0}), c.fn());
    dev.handle(ctrl(3, {0x80, 6, 0, 2, 0, 0, 0xff, 0}), c.fn());
    dev.handle(ctrl(4, {0x80, 6, 2, 3, 9, 4, 0xff, 0}), c.fn());
    dev.handle(ctrl(5, {0x00, 9, 1, 0, 0, 0, 0, 0}), c.fn());
    dev.handle(ctrl(6, {0x00, 9, 7, 0, 0, 0, 0, 0}), c.fn());
    dev.handle(ctrl(7, {0xc0, 0x33, 0, 0, 0, 0, 4, 0}), c.fn());  // vendor: not known
    dev.handle(ctrl(8, {0x80, 8, 0, 0, 0, 0, 1, 0}), c.fn());
    ASSERT_EQ(c.answers.size(), 8u);
    const std::vector<uint8_t>& d = dev.descriptorBlock();
    struct Expect {
        int32_t status;
        std::vector<uint8_t> data;
    } expect[] = {
        {0, std::vector<uint8_t>(d.begin(), d.begin() + 18)},
        {0, std::vector<uint8_t>(d.begin() + 18, d.begin() + 27)},
        {0, std::vector<uint8_t>(d.begin() + 18, d.end())},
        {0, {18, 3, 'L', 0, 'o', 0, 'o', 0, 'p', 0, 'b', 0, 'a', 0, 'c', 0, 'k', 0}},
        {0, {}},
        {-32, {}},
        {-32, {}},
        {0, {1}},
    };
    // Every control answer puts status at payload offset 8, the returned length at 12 and the data
    // from 16.
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const Answer& a = c.answers[i];
        EXPECT_EQ(a.type, kMsgCtrlTransferAck);
        EXPECT_EQ(a.requestId, i + 1);
        EXPECT_EQ(a.address, 7u);
        ASSERT_GE(a.payload.size(), 16u);
        EXPECT_EQ(a.i32(8), expect[i].status);
        EXPECT_EQ(a.i32(12), int32_t(expect[i].data.size()));
        EXPECT_EQ(std::vector<uint8_t>(a.payload.begin() + 16, a.payload.end()), expect[i].data);
    }
}

TEST(SimDeviceBulk, LoopKeepsOutDataAndParksEmptyReads)
{
    LoopbackDevice dev(config(2), LoopbackDevice::Mode::Loop);
    Collector c;
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 3);
    // An OUT answer carries only its 4-byte result (100); the IN of 512 then gets exactly the 100
    // stored bytes.
    dev.handle(bulk(1, 0x01, 100, data), c.fn());
    dev.handle(bulk(2, 0x81, 512), c.fn());
    ASSERT_EQ(c.answers.size(), 2u);
    EXPECT_EQ(c.answers[0].type, kMsgBulkIntTransferAck);
    EXPECT_EQ(c.answers[0].i32(0), 100);
    EXPECT_EQ(c.answers[0].payload.size(), 4u);
    EXPECT_EQ(c.answers[1].i32(0), 100);
    EXPECT_EQ(std::vector<uint8_t>(c.answers[1].payload.begin() + 4, c.answers[1].payload.end()), data);

    // Nothing kept: the read waits until an OUT brings data, then both are answered.
    dev.handle(bulk(3, 0x81, 64), c.fn());
    // Two reads now wait with nothing stored, so no answer appears yet.
    dev.handle(bulk(4, 0x81, 64), c.fn());
    EXPECT_EQ(c.answers.size(), 2u);
    // The OUT is answered first (id 5), then the oldest waiting read (id 3) takes its 10 bytes; id
    // 4 keeps waiting.
    dev.handle(bulk(5, 0x01, 10, std::vector<uint8_t>(10, 0xab)), c.fn());
    ASSERT_EQ(c.answers.size(), 4u);
    EXPECT_EQ(c.answers[2].requestId, 5u);
    EXPECT_EQ(c.answers[3].requestId, 3u);
    EXPECT_EQ(c.answers[3].i32(0), 10);

    // A cancel ends what still waits on the endpoint, then answers itself.
    dev.handle(endpointMessage(kMsgCancelTransfer, 0x81), c.fn());
    // The cancel ends read 4 with -104 before its own acknowledgement, leaving endpoint 1 with
    // nothing stored.
    ASSERT_EQ(c.answers.size(), 6u);
    EXPECT_EQ(c.answers[4].requestId, 4u);
    EXPECT_EQ(c.answers[4].i32(0), -104);
    EXPECT_EQ(c.answers[5].type, kMsgCancelTransferAck);
    EXPECT_EQ(c.answers[5].i32(0), 0);
    EXPECT_EQ(dev.stored(1), 0u);
}

// A halted IN endpoint answers -32 until clear-halt; the stalled read consumes nothing, so the
// next read still starts the source stream at offset 0.
TEST(SimDeviceBulk, HaltStallsUntilClearHalt)
{
    LoopbackDevice dev(config(2), LoopbackDevice::Mode::Source);
    Collector c;
    dev.halt(0x81);
    dev.handle(bulk(1, 0x81, 16), c.fn());
    dev.handle(endpointMessage(kMsgClearHalt, 0x81), c.fn());
    dev.handle(bulk(2, 0x81, 16), c.fn());
    ASSERT_EQ(c.answers.size(), 3u);
    EXPECT_EQ(c.answers[0].i32(0), -32);
    EXPECT_EQ(c.answers[1].type, kMsgClearHaltAck);
    EXPECT_EQ(c.answers[1].i32(0), 0);
    EXPECT_EQ(c.answers[2].i32(0), 16);
    std::vector<uint8_t> want(16);
    fillStreamPattern(want.data(), 16, 0);
    EXPECT_EQ(std::vector<uint8_t>(c.answers[2].payload.begin() + 4, c.answers[2].payload.end()), want);
}

// Padding makes a small result a large message: the result and data stay those of the
// transfer, zeros follow. A read parked until data comes gets them too, an OUT answer not.
TEST(SimDeviceBulk, PaddedInAnswersCarryZerosAfterTheirData)
{
    LoopbackDevice dev(config(2), LoopbackDevice::Mode::Loop);
    Collector c;
    // With 1000 bytes of padding, an IN answer is its 4-byte result, its data, then 1000 zeros;
    // the result still says 8.
    dev.setInPadding(1000);
    dev.handle(bulk(1, 0x81, 64), c.fn());
    dev.handle(bulk(2, 0x01, 8, std::vector<uint8_t>(8, 0x5a)), c.fn());
    ASSERT_EQ(c.answers.size(), 2u);
    EXPECT_EQ(c.answers[0].requestId, 2u);
    EXPECT_EQ(c.answers[0].payload.size(), 4u) << "an OUT answer carries no data";
    EXPECT_EQ(c.answers[1].requestId, 1u);
    EXPECT_EQ(c.answers[1].i32(0), 8);
    std::vector<uint8_t> want(4 + 8 + 1000, 0);
    memcpy(want.data(), "\x08\0\0\0", 4);
    memset(want.data() + 4, 0x5a, 8);
    EXPECT_EQ(c.answers[1].payload, want);
    // Padding off again: the answer is exactly the result plus the 2 data bytes.
    dev.setInPadding(0);
    dev.handle(bulk(3, 0x01, 2, {1, 2}), c.fn());
    dev.handle(bulk(4, 0x81, 64), c.fn());
    ASSERT_EQ(c.answers.size(), 4u);
    EXPECT_EQ(c.answers[3].payload, std::vector<uint8_t>({2, 0, 0, 0, 1, 2}));
}

TEST(SimDeviceIso, PacketsInSlotsOfTheirFullLength)
{
    LoopbackDevice dev(config(2), LoopbackDevice::Mode::Loop);
    Collector c;
    std::vector<uint8_t> out(30);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i + 1);
    // The IN answer is a 12-byte header (status at 0, start frame at 8), 12 bytes per packet
    // (requested length, actual length, status), then each packet's data in a slot of its
    // requested length: 8+16+16 = 40 bytes.
    dev.handle(iso(1, 0x03, {10, 20}, out), c.fn());
    // 30 bytes kept; IN packets of 8, 16 and 16 get 8, 16 and 6.
    dev.handle(iso(2, 0x83, {8, 16, 16}), c.fn());
    ASSERT_EQ(c.answers.size(), 2u);
    const Answer& o = c.answers[0];
    EXPECT_EQ(o.type, kMsgIsoTransferAck);
    // The OUT answer has the header and two 12-byte packet entries but no data.
    EXPECT_EQ(o.payload.size(), 12u + 24u);
    const Answer& a = c.answers[1];
    ASSERT_EQ(a.payload.size(), 12u + 36u + 40u);
    EXPECT_EQ(a.i32(0), 0);
    EXPECT_EQ(a.i32(8), 99);  // start frame
    // The last packet gets only the 6 bytes left of 30 after 8 and 16.
    int32_t actual[3] = {8, 16, 6};
    size_t slot = 12 + 36, from = 0;
    uint32_t lengths[3] = {8, 16, 16};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.i32(12 + 12 * size_t(i)), int32_t(lengths[i]));
        EXPECT_EQ(a.i32(16 + 12 * size_t(i)), actual[i]);
        EXPECT_EQ(a.i32(20 + 12 * size_t(i)), 0);
        EXPECT_TRUE(std::equal(out.begin() + long(from), out.begin() + long(from) + actual[i],
                               a.payload.begin() + long(slot)));
        slot += lengths[i];
        from += size_t(actual[i]);
    }
}

TEST(SimDeviceMalformed, ShortOrInconsistentRequestsGetAnErrorAnswer)
{
    LoopbackDevice dev(config(2), LoopbackDevice::Mode::Loop);
    Collector c;
    // Cut to 12 bytes, the bulk header ends inside its length field; the next message claims 100
    // bytes but carries 99.
    Message shortBulk = bulk(1, 0x01, 0);
    shortBulk.payload.resize(12);
    Message missingData = bulk(2, 0x01, 100, std::vector<uint8_t>(99));
    Message hugeIso = iso(3, 0x83, {8});
    // Byte 13 is the low byte of the packet count.
    hugeIso.payload[13] = 0xff;  // 255 packets announced, one carried
    Message shortCtrl = ctrl(4, {0x80, 6});
    Message shortCancel = endpointMessage(kMsgCancelTransfer, 0x81);
    shortCancel.payload.resize(2);
    for (const Message* m : {&shortBulk, &missingData, &hugeIso, &shortCtrl, &shortCancel})
        dev.handle(*m, c.fn());
    ASSERT_EQ(c.answers.size(), 5u);
    EXPECT_EQ(c.answers[0].i32(0), -22);
    EXPECT_EQ(c.answers[1].i32(0), -22);
    EXPECT_EQ(c.answers[2].type, kMsgIsoTransferAck);
    EXPECT_EQ(c.answers[2].i32(0), -22);
    EXPECT_EQ(c.answers[2].payload.size(), 12u);
    // A control answer puts its status at offset 8, so -22 is read there.
    EXPECT_EQ(c.answers[3].i32(8), -22);
    EXPECT_EQ(c.answers[4].i32(0), -22);
    EXPECT_EQ(dev.stored(1), 0u);
}

// Each transfer takes 3000 microseconds of service time, so five need at least 15000, and they
// must still come back in request order.
TEST(SimDeviceService, AnswersComeAfterTheServiceTimeInOrder)
{
    LoopbackDevice dev(config(2, 3000), LoopbackDevice::Mode::Source);
    Collector c;
    // Answered from the device's own thread, never inline on the caller's.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> inlineAnswers{0};
    AnswerFn collect = c.fn();
    AnswerFn answer = [&, collect](const uint8_t* frame, size_t size) {
        if (std::this_thread::get_id() == caller)
            ++inlineAnswers;
        collect(frame, size);
    };
    auto begin = std::chrono::steady_clock::now();
    for (uint64_t id = 1; id <= 5; ++id)
        dev.handle(bulk(id, 0x81, 1024), answer);
    ASSERT_TRUE(c.waitFor(5));
    EXPECT_EQ(inlineAnswers.load(), 0);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::microseconds(5 * 3000));
    for (uint64_t id = 1; id <= 5; ++id)
        EXPECT_EQ(c.answers[id - 1].requestId, id);
    // Stops the device while the locals its callback captures by reference still exist.
    dev.stop();
}

// Over TCP: the hub with its transfer handlers, a client speaking a framing of its own.
class HubOverTcp : public ::testing::Test {
protected:
    // Adds a super-speed source device at address 5 without announcing it, and sets a 20-second
    // receive timeout so a missing answer makes readExactly fail instead of blocking.
    void SetUp() override
    {
        hub::installSimDevices(sim, table);
        Options o;
        o.logPath = "/dev/null";
        std::string why;
        ASSERT_TRUE(sim.start(o, why)) << why;
        ASSERT_EQ(sim.command("usbdev add kind=source address=5 speed=super announce=0"), "OK");
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(sim.port());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override
    {
        close(fd);
        sim.stop();
    }
    // Frame: a zero word and the message length (33 plus payload), then the header with type at 0,
    // zeros up to 17, request id at 17, address at 25 and payload length at 29, matching what
    // parseMessage reads.
    void sendMessage(const Message& m)
    {
        std::vector<uint8_t> f;
        putLe32(f, 0);
        putLe32(f, uint32_t(33 + m.payload.size()));
        f.push_back(m.type);
        putLe32(f, 0);
        f.insert(f.end(), 12, 0);
        for (int i = 0; i < 8; ++i)
            f.push_back(uint8_t(m.requestId >> (8 * i)));
        putLe32(f, m.address);
        putLe32(f, uint32_t(m.payload.size()));
        f.insert(f.end(), m.payload.begin(), m.payload.end());
        ASSERT_EQ(send(fd, f.data(), f.size(), MSG_NOSIGNAL), ssize_t(f.size()));
    }
    // recv may return fewer bytes than asked, so it loops; a closed connection, error or timeout
    // returns false.
    bool readExactly(uint8_t* p, size_t n)
    {
        while (n > 0) {
            ssize_t got = recv(fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    Answer readAnswer()
    {
        uint8_t prefix[8];
        EXPECT_TRUE(readExactly(prefix, 8));
        EXPECT_EQ(le32(prefix), 0u);
        std::vector<uint8_t> body(le32(prefix + 4));
        EXPECT_TRUE(readExactly(body.data(), body.size()));
        return parseMessage(body.data(), body.size());
    }

    HubSimulator sim;
    SimDeviceTable table;
    int fd = -1;
};

// Sixteen 64 KiB reads are all sent before any answer is read; read n must carry the stream from
// offset (n-1)*65536, and the device's IN count must reach 16*65536 = 1048576.
TEST_F(HubOverTcp, ManyBulkReadsInFlightReturnTheStream)
{
    const uint32_t size = 65536;
    for (uint64_t id = 1; id <= 16; ++id) {
        Message m = bulk(id, 0x81, size);
        m.address = 5;
        sendMessage(m);
    }
    std::vector<uint8_t> want(size);
    for (uint64_t id = 1; id <= 16; ++id) {
        Answer a = readAnswer();
        ASSERT_EQ(a.type, kMsgBulkIntTransferAck);
        EXPECT_EQ(a.requestId, id);
        EXPECT_EQ(a.address, 5u);
        ASSERT_EQ(a.i32(0), int32_t(size));
        fillStreamPattern(want.data(), size, (id - 1) * size);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), a.payload.begin() + 4));
    }
    EXPECT_NE(sim.command("usbdev stats address=5").find("in=1048576"), std::string::npos);
}

// With "nodevice answer", a transfer to an address with no device gets -19; the end sets the mode
// back to silent.
TEST_F(HubOverTcp, NoDeviceAtTheAddressAnswersNoDeviceWhenAsked)
{
    ASSERT_EQ(sim.command("usbdev nodevice answer"), "OK");
    Message m = bulk(9, 0x81, 64);
    m.address = 6;
    sendMessage(m);
    Answer a = readAnswer();
    EXPECT_EQ(a.type, kMsgBulkIntTransferAck);
    EXPECT_EQ(a.requestId, 9u);
    EXPECT_EQ(a.i32(0), -19);
    EXPECT_EQ(sim.findSimDevice(5)->speed(), 3);
    EXPECT_EQ(sim.findSimDevice(6), nullptr);
    ASSERT_EQ(sim.command("usbdev nodevice silent"), "OK");
}

}  // namespace
