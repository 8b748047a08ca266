// The stand-in's USB host against a scripted USB/IP device on the other end of a
// socketpair: enumeration as Linux does it, transfers with many in flight, unlinks, bulk
// streams, and each rule of the kernel broken once by the device. The device side's
// wire code is written here, apart from the host's.
#include "UsbHost.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vhci;

// Reads a big-endian 32-bit value, the byte order of every header word the device parses here.
uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Appends v in big-endian order; the reply builders assemble their headers word by word with it.
void putBe32(std::string& s, uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    s.append(b, 4);
}

// One command as the device received it.
struct Cmd {
    // All header words are filled for every command. flags through interval, setup, out and iso
    // are filled only for command 1, and unlinkSeqnum only for any other command.
    uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0, flags = 0;
    int32_t length = 0, startFrame = 0, packets = 0, interval = 0;
    uint32_t unlinkSeqnum = 0;
    std::string setup, out;
    std::vector<std::array<uint32_t, 4>> iso;  // offset, length, actual, status
};

// Builds a 48-byte command-3 header followed by the data. The words are: command, seq, three zero
// words, status, actual, then startFrame before packets, then errors, then 8 zero bytes. Example:
// retSubmit(5, 0, 4, "abcd") is 52 bytes long.
std::string retSubmit(uint32_t seq, int32_t status, int32_t actual, const std::string& data = "",
                      int32_t packets = 0, int32_t startFrame = 0, int32_t errors = 0)
{
    std::string s;
    putBe32(s, 3);
    putBe32(s, seq);
    putBe32(s, 0);
    putBe32(s, 0);
    putBe32(s, 0);
    putBe32(s, uint32_t(status));
    putBe32(s, uint32_t(actual));
    putBe32(s, uint32_t(startFrame));
    putBe32(s, uint32_t(packets));
    putBe32(s, uint32_t(errors));
    s.append(8, '\0');
    return s + data;
}

// Builds a 48-byte command-4 header: command, seq, 12 zero bytes, the status at byte offset 20,
// then 24 zero bytes of padding.
std::string retUnlink(uint32_t seq, int32_t status)
{
    std::string s;
    putBe32(s, 4);
    putBe32(s, seq);
    s.append(12, '\0');
    putBe32(s, uint32_t(status));
    s.append(24, '\0');
    return s;
}

// One 16-byte isochronous packet descriptor. A reply appends these after its data, one per packet.
std::string isoDesc(uint32_t offset, uint32_t length, uint32_t actual, int32_t status)
{
    std::string s;
    putBe32(s, offset);
    putBe32(s, length);
    putBe32(s, actual);
    putBe32(s, uint32_t(status));
    return s;
}

// Returned whole, trimmed to wLength, for a descriptor request of type 1. The enumeration test
// compares the host's stored copy against it.
const uint8_t kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x6b, 0x1d,
                                       0x04, 0x01, 0x00, 0x01, 1, 2, 3, 1};
// One configuration (value 1) with one interface and bulk endpoints 0x81 and 0x02.
const uint8_t kConfiguration[32] = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                                    9, 4, 0, 0, 2, 0xff, 0, 0, 0,
                                    7, 5, 0x81, 2, 0, 2, 0,
                                    7, 5, 0x02, 2, 0, 2, 0};

// Builds a string descriptor: a length byte, type 3, then each ASCII character as two bytes with a
// zero high byte. Example: "Loop" gives a length of 2 + 8 = 10.
std::string usbString(const std::string& ascii)
{
    std::string s(1, char(2 + 2 * ascii.size()));
    s += char(3);
    for (char c : ascii) {
        s += c;
        s += '\0';
    }
    return s;
}

// The device side: reads commands, keeps them, and answers through `script`, which may
// write anything to the socket. Without a script it answers the enumeration requests.
class ScriptedDevice {
public:
    using Script = std::function<void(ScriptedDevice&, const Cmd&)>;

    // The device owns fd from here on; stop closes it.
    explicit ScriptedDevice(int fd) : fd_(fd) {}
    ~ScriptedDevice() { stop(); }

    // script_ is set before the thread exists, because loop reads it without a lock.
    void start(Script script)
    {
        script_ = std::move(script);
        thread_ = std::thread([this] { loop(); });
    }
    // shutdown wakes a reader blocked in recv so that join can return. Setting fd_ to -1 keeps the
    // destructor's second call from closing the descriptor again.
    void stop()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // writeMutex_ keeps a reply from the reader thread and one from the test thread from
    // interleaving on the socket. Partial sends are continued, and once the peer is gone the rest
    // is dropped silently. MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
    void send(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }
    // Answers a standard request the way the device above does; false when it is none.
    bool answerStandard(const Cmd& c)
    {
        const uint8_t* s = reinterpret_cast<const uint8_t*>(c.setup.data());
        if (c.ep != 0)
            return false;
        // wLength sits little-endian in setup bytes 6 and 7, unlike the big-endian header.
        // Example: the bytes ff 00 give 255.
        uint16_t wLength = uint16_t(s[6] | s[7] << 8);
        std::string reply;
        // A standard device-to-host GET_DESCRIPTOR. s[3] holds the descriptor type and s[2] its
        // index.
        if (s[0] == 0x80 && s[1] == 6) {
            switch (s[3]) {
            case 1:
                reply.assign(reinterpret_cast<const char*>(kDeviceDescriptor), 18);
                break;
            case 2:
                reply.assign(reinterpret_cast<const char*>(kConfiguration), 32);
                break;
            case 3:
                // Index 0 gets the fixed language list; indices 1 and 2 get fixed names, and every
                // other index gets "42".
                reply = s[2] == 0 ? std::string("\x04\x03\x09\x04", 4)
                                  : usbString(s[2] == 1 ? "hubsim" : s[2] == 2 ? "Loop" : "42");
                break;
            default:
                // Any other descriptor type gets status -32 and no data.
                send(retSubmit(c.seqnum, -32, 0));
                return true;
            }
            // Trims the reply to the size asked for. Example: the first 64-byte device request
            // gets all 18 bytes, and the 9-byte configuration request gets only the first 9 of 32.
            reply.resize(std::min<size_t>(reply.size(), wLength));
            send(retSubmit(c.seqnum, 0, int32_t(reply.size()), reply));
            return true;
        }
        // SET_CONFIGURATION is acknowledged with status 0 and no data.
        if (s[0] == 0 && s[1] == 9) {
            send(retSubmit(c.seqnum, 0, 0));
            return true;
        }
        // Anything else gets no reply, so the host's request stays in flight.
        return false;
    }
    std::vector<Cmd> commands()
    {
        // Returns a copy under the lock, so the test can read while the reader thread keeps
        // appending.
        std::lock_guard<std::mutex> lock(mutex_);
        return cmds_;
    }
    // Waits until `n` commands have come in.
    bool waitCommands(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives up after 20 seconds and returns false if n commands have not arrived by then.
        return cond_.wait_for(lock, std::chrono::seconds(20), [&] { return cmds_.size() >= n; });
    }

private:
    // Returns false on end of stream or on error, and that ends loop.
    bool readExactly(void* buf, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            ssize_t got = recv(fd_, static_cast<char*>(buf) + done, n - done, 0);
            if (got <= 0)
                return false;
            done += size_t(got);
        }
        return true;
    }
    // Each command starts with a fixed 48-byte header. For command 1, direction 0 with a positive
    // length adds that many OUT bytes, and then come packets descriptors of 16 bytes each.
    // Example: an OUT with length 60 and 3 packets is 48 + 60 + 48 bytes.
    void loop()
    {
        uint8_t h[48];
        while (readExactly(h, 48)) {
            Cmd c;
            c.command = be32(h);
            c.seqnum = be32(h + 4);
            c.devid = be32(h + 8);
            c.direction = be32(h + 12);
            c.ep = be32(h + 16);
            if (c.command == 1) {
                c.flags = be32(h + 20);
                c.length = int32_t(be32(h + 24));
                c.startFrame = int32_t(be32(h + 28));
                c.packets = int32_t(be32(h + 32));
                c.interval = int32_t(be32(h + 36));
                c.setup.assign(reinterpret_cast<char*>(h + 40), 8);
                if (c.direction == 0 && c.length > 0) {
                    c.out.resize(size_t(c.length));
                    if (!readExactly(&c.out[0], c.out.size()))
                        return;
                }
                // A packet count of zero or below reads no descriptors.
                for (int i = 0; i < c.packets; ++i) {
                    uint8_t d[16];
                    if (!readExactly(d, 16))
                        return;
                    c.iso.push_back({be32(d), be32(d + 4), be32(d + 8), be32(d + 12)});
                }
            } else {
                // Every command other than 1 is read as an unlink, with the seqnum it targets at
                // byte offset 20.
                c.unlinkSeqnum = be32(h + 20);
            }
            {
                // The command is recorded and waiters are woken before the script runs, so
                // waitCommands still sees commands that the script never answers.
                std::lock_guard<std::mutex> lock(mutex_);
                cmds_.push_back(c);
                cond_.notify_all();
            }
            // The script runs on the reader thread, so a script that blocks also stops further
            // commands from being read.
            if (script_)
                script_(*this, c);
            else
                answerStandard(c);
        }
    }

    int fd_;
    Script script_;
    std::thread thread_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Cmd> cmds_;
};

// A host and a scripted device joined by a socketpair.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        // The fixture keeps one end as hostFd and closes it itself; the device owns the other end.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        hostFd = sv[0];
        device = std::make_unique<ScriptedDevice>(sv[1]);
    }
    void TearDown() override
    {
        // The host is stopped first so it stops using hostFd. The device is stopped next, which
        // ends its reader thread. hostFd is closed only after the host is destroyed.
        if (host)
            host->stop();
        device->stop();
        host.reset();
        close(hostFd);
    }
    void startHost(ScriptedDevice::Script script, bool enumerate = false,
                   std::atomic<uint32_t>* counter = nullptr)
    {
        // The device thread starts before the host, so the host already has a reader for any
        // requests it sends from start.
        device->start(std::move(script));
        host = std::make_unique<UsbHost>(
            hostFd, 0x10004, counter ? *counter : seqnum,
            [this](const std::string& f) {
                // The lock guards faults against faultList, since fault callbacks may arrive off
                // the test thread.
                std::lock_guard<std::mutex> lock(faultMutex);
                faults.push_back(f);
            },
            [this] { closedSeen = true; }, [this] { enumeratedSeen = true; });
        std::string err;
        ASSERT_TRUE(host->start(enumerate, err)) << err;
    }
    std::vector<std::string> faultList()
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        return faults;
    }
    // Polls every 2 ms for up to 20 seconds. The final done() call counts a condition that turns
    // true right at the deadline.
    bool waitUntil(const std::function<bool()>& done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    }
    uint32_t submitIn(uint8_t ep, uint32_t len)
    {
        Transfer t;
        t.ep = ep;
        t.in = true;
        t.length = len;
        std::string err;
        uint32_t seq = host->submit(t, err);
        // A zero seqnum means the submit failed. The failure is recorded, but the test carries on
        // with 0.
        EXPECT_NE(seq, 0u) << err;
        return seq;
    }

    int hostFd = -1;
    std::atomic<uint32_t> seqnum{0};
    std::unique_ptr<ScriptedDevice> device;
    std::unique_ptr<UsbHost> host;
    std::mutex faultMutex;
    std::vector<std::string> faults;
    std::atomic<bool> closedSeen{false}, enumeratedSeen{false};
};

std::string hexOf(const std::string& s)
{
    return toHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST_F(HostFixture, EnumeratesAsLinuxDoes)
{
    // A null script leaves answerStandard to answer every request.
    startHost(nullptr, true);
    ASSERT_TRUE(host->waitEnumerated(20000));
    DeviceState d = host->device();
    ASSERT_EQ(d.phase, DeviceState::Ready) << d.why;
    EXPECT_EQ(d.configurationValue, 1);
    EXPECT_EQ(d.deviceDescriptor, std::string(reinterpret_cast<const char*>(kDeviceDescriptor), 18));
    ASSERT_EQ(d.configurations.size(), 1u);
    EXPECT_EQ(d.strings.size(), 3u);
    EXPECT_TRUE(enumeratedSeen.load());

    // The setup packets in order: device 64 then 18, configuration 9 then whole, the
    // language list, product, manufacturer and serial with 255 bytes, SET_CONFIGURATION.
    const char* expected[] = {"8006000100004000", "8006000100001200", "8006000200000900",
                              "8006000200002000", "800600030000ff00", "800602030904ff00",
                              "800601030904ff00", "800603030904ff00", "0009010000000000"};
    std::vector<Cmd> cmds = device->commands();
    // Nine requests: two device, two configuration, the language list, three strings, and
    // SET_CONFIGURATION.
    ASSERT_EQ(cmds.size(), 9u);
    for (size_t i = 0; i < cmds.size(); ++i) {
        SCOPED_TRACE(i);
        const Cmd& c = cmds[i];
        EXPECT_EQ(hexOf(c.setup), expected[i]);
        EXPECT_EQ(c.command, 1u);
        // Counted from 1 because the fixture's counter starts at 0.
        EXPECT_EQ(c.seqnum, i + 1);  // counted from 1
        EXPECT_EQ(c.devid, 0x10004u);
        EXPECT_EQ(c.ep, 0u);
        EXPECT_EQ(c.packets, 0);  // never anything but 0 for a non-isochronous request
        bool in = (uint8_t(c.setup[0]) & 0x80) != 0;
        EXPECT_EQ(c.direction, in ? 1u : 0u);
        EXPECT_EQ(c.flags, in ? 0x200u : 0u);
        // The length word must equal the setup's wLength.
        EXPECT_EQ(c.length, int32_t(uint8_t(c.setup[6]) | uint8_t(c.setup[7]) << 8));
        EXPECT_NE(uint8_t(c.setup[1]), 5) << "SET_ADDRESS never reaches the device";
    }
    EXPECT_TRUE(faultList().empty());
}

TEST_F(HostFixture, EnumerationFailsOnAStalledDescriptor)
{
    // Every request is answered with status -32, so enumeration stops at the first descriptor.
    // waitEnumerated still returns true once enumeration has ended, here in Failed.
    startHost([](ScriptedDevice& d, const Cmd& c) { d.send(retSubmit(c.seqnum, -32, 0)); }, true);
    ASSERT_TRUE(host->waitEnumerated(20000));
    DeviceState d = host->device();
    EXPECT_EQ(d.phase, DeviceState::Failed);
    EXPECT_NE(d.why.find("status -32"), std::string::npos) << d.why;
    EXPECT_FALSE(enumeratedSeen.load());
}

TEST_F(HostFixture, CountersAreSharedWithinAHalfOnly)
{
    // Starting at 41 makes the next two submits 42 and 43, while the fixture's own counter stays
    // at 0.
    std::atomic<uint32_t> half{41};
    startHost([](ScriptedDevice& d, const Cmd& c) { d.send(retSubmit(c.seqnum, 0, 0)); }, false,
              &half);
    EXPECT_EQ(submitIn(1, 0), 42u);
    EXPECT_EQ(submitIn(1, 0), 43u);
    EXPECT_EQ(seqnum.load(), 0u);
}

TEST_F(HostFixture, ManyInFlightAnsweredOutOfOrder)
{
    // The device holds 16 IN requests until the test has seen them all in flight, then
    // answers them last first.
    startHost([](ScriptedDevice&, const Cmd&) {});
    std::vector<uint32_t> seqs;
    for (int i = 0; i < 16; ++i)
        seqs.push_back(submitIn(1, 512));
    ASSERT_TRUE(device->waitCommands(16));
    EXPECT_EQ(host->inFlight(), 16u);
    const std::vector<Cmd> held = device->commands();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        // Each reply carries half of the 512 bytes requested, filled with a letter taken from its
        // seqnum. Example: seqnum 3 gives 256 bytes of 'd'.
        std::string data(size_t(it->length) / 2, char('a' + it->seqnum % 26));
        device->send(retSubmit(it->seqnum, 0, int32_t(data.size()), data));
    }
    // Waiting in submit order while the answers arrived in reverse shows that completions are
    // matched by seqnum, not by arrival order.
    for (uint32_t s : seqs) {
        Completion c;
        std::string err;
        ASSERT_TRUE(host->wait(s, 20000, c, err)) << err;
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.actualLength, 256);
        EXPECT_EQ(c.data, std::string(256, char('a' + s % 26)));
    }
    EXPECT_EQ(host->inFlight(), 0u);
    const std::vector<Cmd> cmds = device->commands();
    EXPECT_EQ(cmds[0].flags, 0x200u);
    EXPECT_EQ(cmds[0].ep, 1u);
    EXPECT_TRUE(faultList().empty());
}

TEST_F(HostFixture, UnlinkGivesBackWithTheUnlinksStatus)
{
    // Only unlink commands get an answer, so the submit stays pending until it is unlinked.
    startHost([](ScriptedDevice& d, const Cmd& c) {
        if (c.command == 2)
            d.send(retUnlink(c.seqnum, -104));
    });
    uint32_t seq = submitIn(2, 64);
    std::string err;
    // The unlink draws its own seqnum, distinct from the one it targets.
    uint32_t own = host->unlink(seq, err);
    ASSERT_NE(own, 0u) << err;
    EXPECT_NE(own, seq);
    Completion c;
    ASSERT_TRUE(host->wait(seq, 20000, c, err)) << err;
    EXPECT_TRUE(c.unlinked);
    // The given-back request takes its status from the RET_UNLINK.
    EXPECT_EQ(c.status, -104);
    ASSERT_TRUE(device->waitCommands(2));
    Cmd u = device->commands()[1];
    EXPECT_EQ(u.command, 2u);
    EXPECT_EQ(u.seqnum, own);
    EXPECT_EQ(u.unlinkSeqnum, seq);
    EXPECT_EQ(host->unlink(seq, err), 0u) << "a request given back cannot be unlinked again";
    EXPECT_TRUE(faultList().empty());
}

TEST_F(HostFixture, ReplyBeforeItsUnlinkIsNoFault)
{
    // The device finished the request before it saw the unlink: RET_SUBMIT first, then
    // RET_UNLINK with status 0. The kernel takes both.
    startHost([](ScriptedDevice& d, const Cmd& c) {
        if (c.command == 2) {
            d.send(retSubmit(c.unlinkSeqnum, 0, 4, "abcd"));
            d.send(retUnlink(c.seqnum, 0));
        }
    });
    uint32_t seq = submitIn(1, 4);
    std::string err;
    ASSERT_NE(host->unlink(seq, err), 0u);
    Completion c;
    ASSERT_TRUE(host->wait(seq, 20000, c, err)) << err;
    // The RET_SUBMIT came first, so the completion carries the data and is not marked unlinked.
    // The later RET_UNLINK with status 0 must not be counted as a fault.
    EXPECT_FALSE(c.unlinked);
    EXPECT_EQ(c.data, "abcd");
    // A later request still works: the connection stayed up.
    uint32_t next = submitIn(1, 4);
    ASSERT_NE(host->unlink(next, err), 0u);
    ASSERT_TRUE(host->wait(next, 20000, c, err)) << err;
    EXPECT_TRUE(faultList().empty());
    EXPECT_FALSE(host->closed());
}

TEST_F(HostFixture, IsochronousRequestAndPackedReply)
{
    startHost([](ScriptedDevice& d, const Cmd& c) {
        // Packets of 10, 20 and 30 bytes come back with 10, 0 and 20 bytes, packed.
        std::string r = retSubmit(c.seqnum, 0, 30, std::string(10, 'x') + std::string(20, 'z'),
                                  3, 77, 1);
        // Offsets 0, 10 and 30 match the request. The actual lengths sum to 10 + 0 + 20 = 30,
        // equal to actual_length, and the one bad status matches the error count of 1.
        r += isoDesc(0, 10, 10, 0) + isoDesc(10, 20, 0, -18) + isoDesc(30, 30, 20, 0);
        d.send(r);
    });
    Transfer t;
    t.ep = 3;
    t.in = true;
    t.length = 60;
    t.isoLengths = {10, 20, 30};
    t.interval = 1;
    std::string err;
    uint32_t seq = host->submit(t, err);
    ASSERT_NE(seq, 0u) << err;
    Completion c;
    ASSERT_TRUE(host->wait(seq, 20000, c, err)) << err;
    EXPECT_EQ(c.actualLength, 30);
    EXPECT_EQ(c.data, std::string(10, 'x') + std::string(20, 'z'));
    ASSERT_EQ(c.iso.size(), 3u);
    EXPECT_EQ(c.iso[1].status, -18);
    EXPECT_EQ(c.startFrame, 77);
    EXPECT_EQ(c.errorCount, 1);
    Cmd sent = device->commands()[0];
    EXPECT_EQ(sent.packets, 3);
    EXPECT_EQ(sent.flags, 0x202u);  // URB_ISO_ASAP | URB_DIR_IN
    EXPECT_EQ(sent.interval, 1);
    ASSERT_EQ(sent.iso.size(), 3u);
    // The third packet starts at 10 + 20 = 30.
    EXPECT_EQ(sent.iso[2][0], 30u);             // offset
    EXPECT_EQ(sent.iso[2][1], 30u);             // length
    EXPECT_EQ(int32_t(sent.iso[2][3]), -18);    // primed as usb_submit_urb does
    EXPECT_TRUE(faultList().empty());
}

// Each row: what the device does wrong to the one IN request of 16 bytes (isochronous
// with packets of 8 and 8 when `iso`), the fault text expected, and whether the kernel
// drops the device for it.
struct FaultCase {
    // name also selects the cases that need an unlink and names each instantiated test.
    const char* name;
    bool iso;
    std::function<void(ScriptedDevice&, const Cmd&)> misbehave;
    const char* fault;
    bool fatal;
};

class FaultTest : public HostFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, IsReportedLikeTheKernelRejectsIt)
{
    const FaultCase& fc = GetParam();
    // fc is captured by reference; it stays valid because it refers to an entry of the static
    // table.
    startHost([&](ScriptedDevice& d, const Cmd& c) { fc.misbehave(d, c); });
    Transfer t;
    t.ep = 1;
    t.in = true;
    t.length = 16;
    if (fc.iso)
        t.isoLengths = {8, 8};
    std::string err;
    uint32_t seq = host->submit(t, err);
    ASSERT_NE(seq, 0u) << err;
    // These two cases provoke their fault only in answer to an unlink command.
    if (std::string(fc.name) == "reply_after_unlink" || std::string(fc.name) == "stray_unlink") {
        ASSERT_NE(host->unlink(seq, err), 0u) << err;
    }
    // A fatal fault drops the connection and the request never completes, so the test waits for
    // closed() instead of a completion.
    if (fc.fatal) {
        ASSERT_TRUE(waitUntil([this] { return host->closed(); }));
        // The reader thread calls back after closed() has turned true.
        EXPECT_TRUE(waitUntil([this] { return closedSeen.load(); }));
    } else {
        Completion c;
        ASSERT_TRUE(host->wait(seq, 20000, c, err)) << err;
        EXPECT_FALSE(host->closed());
    }
    std::vector<std::string> f = faultList();
    // Each case must report exactly one fault.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].find(fc.fault), std::string::npos) << f[0];
}

const FaultCase kFaultCases[] = {
    {"unknown_seqnum", false,
     [](ScriptedDevice& d, const Cmd& c) { d.send(retSubmit(c.seqnum + 100, 0, 0)); },
     "unknown seqnum", true},
    {"reply_after_unlink", false,
     [](ScriptedDevice& d, const Cmd& c) {
         // The RET_SUBMIT arrives after the request was already given back by its RET_UNLINK.
         if (c.command == 2) {
             d.send(retUnlink(c.seqnum, -104));
             d.send(retSubmit(c.unlinkSeqnum, 0, 0));
         }
     },
     "after its RET_UNLINK", true},
    {"oversize_actual_length", false,
     [](ScriptedDevice& d, const Cmd& c) { d.send(retSubmit(c.seqnum, 0, 17, std::string(17, 'a'))); },
     "actual_length 17 beyond the buffer of 16", true},
    {"negative_actual_length", false,
     [](ScriptedDevice& d, const Cmd& c) { d.send(retSubmit(c.seqnum, 0, -1)); },
     "actual_length -1", true},
    {"packets_on_bulk", false,
     [](ScriptedDevice& d, const Cmd& c) { d.send(retSubmit(c.seqnum, 0, 0, "", 1)); },
     "not isochronous", true},
    {"iso_totals_differ", true,
     [](ScriptedDevice& d, const Cmd& c) {
         // The packets report 8 + 8 = 16 bytes, but actual_length says 12.
         d.send(retSubmit(c.seqnum, 0, 12, std::string(12, 'i'), 2) + isoDesc(0, 8, 8, 0) +
                isoDesc(8, 8, 8, 0));
     },
     "add up to 16, actual_length is 12", true},
    {"iso_packet_count", true,
     [](ScriptedDevice& d, const Cmd& c) {
         // One descriptor comes back for a request of two packets.
         d.send(retSubmit(c.seqnum, 0, 8, std::string(8, 'i'), 1) + isoDesc(0, 8, 8, 0));
     },
     "number_of_packets 1, the request had 2", true},
    {"iso_packet_overrun", true,
     [](ScriptedDevice& d, const Cmd& c) {
         // The second packet claims 12 bytes in a slot of length 8.
         d.send(retSubmit(c.seqnum, 0, 12, std::string(12, 'i'), 2) + isoDesc(0, 8, 0, 0) +
                isoDesc(8, 8, 12, 0));
     },
     "actual_length 12 beyond its length 8", true},
    {"iso_offset_moved", true,
     [](ScriptedDevice& d, const Cmd& c) {
         // The second packet should stay at offset 8, the end of the first.
         d.send(retSubmit(c.seqnum, 0, 16, std::string(16, 'i'), 2) + isoDesc(0, 8, 8, 0) +
                isoDesc(4, 8, 8, 0));
     },
     "came back with offset 4", true},
    {"unknown_command", false,
     [](ScriptedDevice& d, const Cmd& c) {
         std::string r = retSubmit(c.seqnum, 0, 0);
         // Byte 3 is the low byte of the big-endian command word, so command 3 becomes 7.
         r[3] = 7;
         d.send(r);
     },
     "unknown command 7", true},
    {"stray_unlink", false,
     [](ScriptedDevice& d, const Cmd& c) {
         if (c.command == 2) {
             // The first RET_UNLINK names no pending unlink and is only logged. The second one
             // ends the request, so the test's wait succeeds.
             d.send(retUnlink(c.seqnum + 50, 0));  // names no unlink: logged, not fatal
             d.send(retUnlink(c.seqnum, -104));
         }
     },
     "names no unlink", false},
};

// Each instantiated test takes its name from the row's name field.
INSTANTIATE_TEST_SUITE_P(Rules, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A loopback on the device side for streams: OUT bytes are kept, IN returns them.
class LoopbackScript {
public:
    // OUT data is appended to stored and acknowledged at its full length. IN data is taken from
    // the front of stored, up to the length asked for. corruptAt flips one bit of the first IN
    // reply long enough to hold that index, then resets to -1.
    void operator()(ScriptedDevice& d, const Cmd& c)
    {
        // The lock keeps the stored bytes consistent between calls.
        std::lock_guard<std::mutex> lock(m);
        if (c.command != 1)
            return;
        if (c.direction == 0) {
            stored += c.out;
            d.send(retSubmit(c.seqnum, 0, c.length));
            return;
        }
        std::string data = stored.substr(0, size_t(c.length));
        stored.erase(0, data.size());
        if (corruptAt >= 0 && size_t(corruptAt) < data.size()) {
            data[size_t(corruptAt)] ^= 1;
            corruptAt = -1;
        }
        d.send(retSubmit(c.seqnum, 0, int32_t(data.size()), data));
    }
    std::mutex m;
    std::string stored;
    long corruptAt = -1;
};

TEST_F(HostFixture, BulkStreamOutThenInVerifiesThePattern)
{
    // The script is held through a shared_ptr because the std::function needs a copyable callable,
    // and the mutex makes LoopbackScript non-copyable.
    auto loop = std::make_shared<LoopbackScript>();
    startHost([loop](ScriptedDevice& d, const Cmd& c) { (*loop)(d, c); });
    uint64_t outPos = 0, inPos = 0;
    StreamStats st;
    std::string err;
    // 1000000 bytes in transfers of 65536 gives 15 full transfers (983040 bytes) plus one of
    // 16960, so 16 in all. outPos advances to the end.
    ASSERT_TRUE(host->stream(2, false, 1000000, 65536, 4, outPos, 20000, st, err)) << err;
    EXPECT_EQ(st.bytes, 1000000u);
    EXPECT_EQ(st.transfers, 16u);
    EXPECT_EQ(outPos, 1000000u);
    // Both streams start at position 0, so the IN data read back from the loopback must match the
    // same pattern the OUT stream wrote.
    ASSERT_TRUE(host->stream(1, true, 1000000, 65536, 4, inPos, 20000, st, err)) << err;
    EXPECT_EQ(inPos, 1000000u);
    EXPECT_LE(st.p50Us, st.p99Us);
    EXPECT_TRUE(faultList().empty());
}

TEST_F(HostFixture, BulkStreamNamesTheFirstWrongByte)
{
    auto loop = std::make_shared<LoopbackScript>();
    // Index 100 falls inside the first 100000-byte IN reply, so the wrong byte shows up at stream
    // position 100.
    loop->corruptAt = 100;
    startHost([loop](ScriptedDevice& d, const Cmd& c) { (*loop)(d, c); });
    uint64_t outPos = 0, inPos = 0;
    StreamStats st;
    std::string err;
    ASSERT_TRUE(host->stream(2, false, 300000, 100000, 2, outPos, 20000, st, err)) << err;
    EXPECT_FALSE(host->stream(1, true, 300000, 100000, 2, inPos, 20000, st, err));
    EXPECT_EQ(err, "data differs at stream position 100");
}

TEST(UsbipWire, PatternCatchesShiftsOfPowersOfTwo)
{
    std::vector<uint8_t> buf(1 << 20);
    fillPattern(buf.data(), buf.size(), 12345);
    // A clean check returns -1. A check against a seed shifted by each amount must return the
    // position of some mismatch.
    EXPECT_EQ(checkPattern(buf.data(), buf.size(), 12345), -1);
    for (uint64_t shift : {512u, 4096u, 65536u})
        EXPECT_GE(checkPattern(buf.data(), buf.size(), 12345 + shift), 0) << shift;
}

}  // namespace
