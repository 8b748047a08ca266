// The simulator's mass-storage device called directly (no socket): the bulk-only
// transport's wrappers and phases, sense data, and reads and writes that reach the image.
#include "StorageDevice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace hub;

// Reads four bytes at p as a little-endian value, the byte order of the simulator's message fields
// and of the bulk-only wrappers.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Appends x as four little-endian bytes, the least significant first.
void putLe32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

// Gives x as four big-endian bytes, the order SCSI command blocks use for block addresses; for
// example 2047 becomes {0, 0, 0x07, 0xff}.
std::vector<uint8_t> be32(uint32_t x)
{
    return {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
}

// One bulk or control answer: its status and IN data.
struct Reply {
    bool answered = false;
    int32_t status = 0;
    std::vector<uint8_t> data;
};

struct Csw {
    uint32_t signature = 0, tag = 0, residue = 0;
    // status starts at 0xff so a reply of the wrong size, which csw() leaves unparsed, cannot pass
    // for a passed (0) or failed (1) command.
    uint8_t status = 0xff;
};

class StorageFixture : public ::testing::Test {
protected:
    // 2048 blocks of 512 bytes; READ CAPACITY therefore reports 2047 as the last block address.
    static constexpr uint32_t kBlocks = 2048;  // 1 MiB

    void SetUp() override
    {
        char name[] = "/tmp/hubsim-disk-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path_ = name;
        image_.resize(size_t(kBlocks) * 512);
        for (size_t i = 0; i < image_.size(); ++i)
            image_[i] = uint8_t(i * 131 + (i >> 9));
        ASSERT_EQ(write(fd, image_.data(), image_.size()), ssize_t(image_.size()));
        close(fd);
        dev_ = makeDevice(path_);
    }
    void TearDown() override
    {
        // The device is destroyed before the image file is unlinked, so it never outlives its
        // file.
        dev_.reset();
        unlink(path_.c_str());
    }

    // Every device answers on address 3, the address the messages built below carry; an image that
    // fails to open is reported with the reason open() wrote.
    static std::unique_ptr<StorageDevice> makeDevice(const std::string& path, bool readOnly = false)
    {
        SimDeviceConfig c;
        c.address = 3;
        c.speed = 2;
        c.product = "Disk";
        c.serial = "485542530001";
        auto d = std::make_unique<StorageDevice>(c);
        std::string why;
        EXPECT_TRUE(d->open(path, why, readOnly)) << why;
        return d;
    }

    Reply send(const Message& m)
    {
        Reply r;
        dev_->handle(m, [&](const uint8_t* frame, size_t size) {
            const uint8_t* msg = frame + 8;
            EXPECT_EQ(le32(msg + 29) + 33, size - 8);
            const uint8_t* p = msg + 33;
            size_t n = size - 8 - 33;
            r.answered = true;
            if (msg[0] == kMsgCtrlTransferAck) {
                r.status = int32_t(le32(p + 8));
                r.data.assign(p + 16, p + n);
            } else {
                r.status = int32_t(le32(p));
                r.data.assign(p + 4, p + n);
            }
        });
        return r;
    }

    Message bulkMessage(uint8_t ep, uint32_t length, const std::vector<uint8_t>& out = {})
    {
        Message m;
        m.type = kMsgBulkIntTransfer;
        m.requestId = ++id_;
        m.address = 3;
        putLe32(m.payload, ep);
        m.payload.push_back(0);
        putLe32(m.payload, 3);
        putLe32(m.payload, length);
        m.payload.insert(m.payload.end(), out.begin(), out.end());
        return m;
    }
    // Endpoint 0x01 is the bulk OUT pipe and 0x81 the bulk IN pipe, matching the endpoint
    // descriptors checked in DescriptorsAndClassRequests.
    Reply out(const std::vector<uint8_t>& data) { return send(bulkMessage(0x01, uint32_t(data.size()), data)); }
    Reply in(uint32_t length) { return send(bulkMessage(0x81, length)); }

    Reply control(std::vector<uint8_t> setup)
    {
        Message m;
        m.type = kMsgCtrlTransfer;
        m.requestId = ++id_;
        m.address = 3;
        m.payload.assign(8, 0);
        m.payload.insert(m.payload.end(), setup.begin(), setup.end());
        return send(m);
    }
    // The standard CLEAR_FEATURE(ENDPOINT_HALT) request to endpoint ep, and the bulk-only Mass
    // Storage Reset class request to interface 0.
    Reply clearHalt(uint8_t ep) { return control({0x02, 1, 0, 0, ep, 0, 0, 0}); }
    Reply reset() { return control({0x21, 0xff, 0, 0, 0, 0, 0, 0}); }

    static std::vector<uint8_t> cbw(uint32_t tag, uint32_t length, bool hostIn, std::vector<uint8_t> cdb)
    {
        std::vector<uint8_t> w;
        putLe32(w, 0x43425355);
        putLe32(w, tag);
        putLe32(w, length);
        w.push_back(hostIn ? 0x80 : 0x00);
        w.push_back(0);
        w.push_back(uint8_t(cdb.size()));
        cdb.resize(16, 0);
        w.insert(w.end(), cdb.begin(), cdb.end());
        return w;
    }
    static Csw csw(const Reply& r)
    {
        Csw c;
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(r.data.size(), 13u);
        if (r.data.size() != 13)
            return c;
        c.signature = le32(&r.data[0]);
        c.tag = le32(&r.data[4]);
        c.residue = le32(&r.data[8]);
        c.status = r.data[12];
        return c;
    }

    // A whole command with an IN data phase read in one transfer of `length`.
    struct Done {
        std::vector<uint8_t> data;
        Csw status;
    };
    Done commandIn(std::vector<uint8_t> cdb, uint32_t length)
    {
        Done d;
        Reply w = out(cbw(++tag_, length, true, cdb));
        EXPECT_EQ(w.status, 31);
        if (length > 0) {
            Reply r = in(length);
            EXPECT_TRUE(r.answered);
            if (r.status == kErrPipe) {
                EXPECT_EQ(clearHalt(0x81).status, 0);
            } else {
                EXPECT_EQ(r.status, int32_t(r.data.size()));
                d.data = r.data;
            }
        }
        d.status = csw(in(13));
        EXPECT_EQ(d.status.signature, 0x53425355u);
        // tag_ was pre-incremented for this command, so the status wrapper must echo that same
        // tag.
        EXPECT_EQ(d.status.tag, tag_);
        return d;
    }
    std::vector<uint8_t> sense()
    {
        Done d = commandIn({0x03, 0, 0, 0, 18, 0}, 18);
        EXPECT_EQ(d.status.status, 0);
        return d.data;
    }
    std::vector<uint8_t> fileBytes(size_t offset, size_t n)
    {
        std::vector<uint8_t> b(n);
        int fd = ::open(path_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), n, off_t(offset)), ssize_t(n));
        close(fd);
        return b;
    }
    static std::vector<uint8_t> rw10(uint8_t opcode, uint32_t lba, uint16_t count)
    {
        std::vector<uint8_t> c = {opcode, 0};
        std::vector<uint8_t> l = be32(lba);
        c.insert(c.end(), l.begin(), l.end());
        c.insert(c.end(), {0, uint8_t(count >> 8), uint8_t(count), 0});
        return c;
    }

    std::string path_;
    std::vector<uint8_t> image_;
    std::unique_ptr<StorageDevice> dev_;
    uint64_t id_ = 0;
    // Tags start above zero and are pre-incremented, so the first command carries 0x1001.
    uint32_t tag_ = 0x1000;
};

TEST_F(StorageFixture, DescriptorsAndClassRequests)
{
    const std::vector<uint8_t>& d = dev_->descriptorBlock();
    // A device descriptor (18 bytes), then configuration (9), interface (9) and two endpoint
    // descriptors (7 each); bytes 2 and 3 are the little-endian bcdUSB.
    ASSERT_GE(d.size(), 18u + 9 + 9 + 7 + 7);
    EXPECT_EQ(d[2] | d[3] << 8, 0x0200);
    // Class 8, subclass 6 and protocol 0x50 are mass storage, SCSI transparent command set and
    // bulk-only transport.
    EXPECT_EQ(dev_->interfaceClass(), 8);
    EXPECT_EQ(dev_->interfaceSubClass(), 6);
    EXPECT_EQ(dev_->interfaceProtocol(), 0x50);
    // Both bulk endpoints with 512-byte packets at high speed.
    const uint8_t* ep1 = &d[18 + 9 + 9];
    const uint8_t* ep2 = ep1 + 7;
    EXPECT_EQ(ep1[2], 0x81);
    EXPECT_EQ(ep2[2], 0x01);
    for (const uint8_t* ep : {ep1, ep2}) {
        EXPECT_EQ(ep[3], 2);
        EXPECT_EQ(ep[4] | ep[5] << 8, 512);
    }
    EXPECT_EQ(dev_->blocks(), kBlocks);

    // GET MAX LUN answers one byte, 0, meaning one logical unit.
    Reply lun = control({0xa1, 0xfe, 0, 0, 0, 0, 1, 0});
    EXPECT_EQ(lun.status, 0);
    EXPECT_EQ(lun.data, std::vector<uint8_t>{0});
    EXPECT_EQ(reset().status, 0);
    // Wrong interface or length: stalled.
    EXPECT_EQ(control({0xa1, 0xfe, 0, 0, 1, 0, 1, 0}).status, kErrPipe);
    EXPECT_EQ(control({0x21, 0xff, 0, 0, 0, 0, 2, 0}).status, kErrPipe);
}

TEST_F(StorageFixture, CommandsLinuxSendsWithTheirData)
{
    // INQUIRY: the vendor field starts at byte 8 and the product field at byte 16 of the standard
    // data.
    Done inq = commandIn({0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_EQ(inq.data.size(), 36u);
    EXPECT_EQ(inq.status.status, 0);
    EXPECT_EQ(inq.status.residue, 0u);
    EXPECT_EQ(inq.data[0], 0x00);  // direct-access disk
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 14), "hubsim");
    EXPECT_EQ(std::string(inq.data.begin() + 16, inq.data.begin() + 20), "Disk");

    EXPECT_EQ(commandIn({0x00, 0, 0, 0, 0, 0}, 0).status.status, 0);

    // READ CAPACITY(10): last block 2047 (0x7ff) and block length 512 (0x200), both big-endian.
    Done cap = commandIn({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(cap.data, (std::vector<uint8_t>{0, 0, 0x07, 0xff, 0, 0, 2, 0}));

    // READ CAPACITY(16) is opcode 0x9e with service action 0x10; bytes 6 and 7 are the low half of
    // its 8-byte last block address.
    std::vector<uint8_t> rc16 = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    Done cap16 = commandIn(rc16, 32);
    ASSERT_EQ(cap16.data.size(), 32u);
    EXPECT_EQ(cap16.data[6], 0x07);
    EXPECT_EQ(cap16.data[7], 0xff);

    // The host asks for more than there is: a short data phase and the residue.
    Done ms = commandIn({0x1a, 0, 0x3f, 0, 192, 0}, 192);
    // Byte 0 of the MODE SENSE(6) reply counts the bytes after itself, 24 - 1 = 23, and the
    // residue is the unsent part, 192 - 24 = 168.
    ASSERT_EQ(ms.data.size(), 24u);
    EXPECT_EQ(ms.data[0], 23);
    EXPECT_EQ(ms.data[2] & 0x80, 0);  // not write-protected
    EXPECT_EQ(ms.data[4], 0x08);
    EXPECT_EQ(ms.status.status, 0);
    EXPECT_EQ(ms.status.residue, 192u - 24);

    // Accepted without data.
    for (std::vector<uint8_t> cdb : {std::vector<uint8_t>{0x1e, 0, 0, 0, 1, 0},
                                     std::vector<uint8_t>{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                     std::vector<uint8_t>{0x1b, 0, 0, 0, 1, 0}}) {
        SCOPED_TRACE(int(cdb[0]));
        EXPECT_EQ(commandIn(cdb, 0).status.status, 0);
    }
}

TEST_F(StorageFixture, FailedCommandsStallAndLeaveSense)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t length;
        uint8_t key, asc;
    } rows[] = {
        {"unknown opcode", {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, 0x05, 0x20},
        {"read past the end", rw10(0x28, kBlocks - 1, 2), 1024, 0x05, 0x21},
        {"read starting past the end", rw10(0x28, kBlocks + 5, 1), 512, 0x05, 0x21},
        {"inquiry of an unknown page", {0x12, 1, 0x99, 0, 64, 0}, 64, 0x05, 0x24},
        {"mode sense of saved values", {0x1a, 0, 0xc8, 0, 64, 0}, 64, 0x05, 0x39},
        {"read capacity(16) with another action", {0x9e, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, 0x05, 0x24},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Done d = commandIn(r.cdb, r.length);  // the data phase stalls; commandIn clears it
        EXPECT_TRUE(d.data.empty());
        EXPECT_EQ(d.status.status, 1);
        // No data moved, so the residue is the whole expected length and the status is 1, command
        // failed.
        EXPECT_EQ(d.status.residue, r.length);
        std::vector<uint8_t> s = sense();
        ASSERT_EQ(s.size(), 18u);
        // 0x70 is fixed-format current sense; the key is at byte 2 and the additional sense code
        // at byte 12.
        EXPECT_EQ(s[0], 0x70);
        EXPECT_EQ(s[2], r.key);
        EXPECT_EQ(s[12], r.asc);
        // Sense is reported once; the next REQUEST SENSE finds none.
        EXPECT_EQ(sense()[2], 0);
    }
    // Another LUN than 0 fails the same way.
    std::vector<uint8_t> w = cbw(++tag_, 0, false, {0x00, 0, 0, 0, 0, 0});
    // Byte 13 of the wrapper is the LUN; LUN 1 gives additional sense code 0x25, logical unit not
    // supported.
    w[13] = 1;
    EXPECT_EQ(out(w).status, 31);
    EXPECT_EQ(csw(in(13)).status, 1);
    EXPECT_EQ(sense()[12], 0x25);
}

TEST_F(StorageFixture, ReadsComeFromTheImageAcrossTransfers)
{
    // 96 KiB from block 100, fetched as 64 KiB then 32 KiB, as a host cuts a data phase.
    const uint32_t bytes = 192 * 512;
    EXPECT_EQ(out(cbw(++tag_, bytes, true, rw10(0x28, 100, 192))).status, 31);
    EXPECT_EQ(dev_->phase(), StorageDevice::Phase::DataIn);
    Reply a = in(65536);
    Reply b = in(32768);
    ASSERT_EQ(a.status, 65536);
    ASSERT_EQ(b.status, 32768);
    std::vector<uint8_t> got = a.data;
    got.insert(got.end(), b.data.begin(), b.data.end());
    EXPECT_TRUE(got == std::vector<uint8_t>(image_.begin() + 100 * 512, image_.begin() + 100 * 512 + bytes));
    Csw c = csw(in(13));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.residue, 0u);
    EXPECT_EQ(c.tag, tag_);

    // The last block, with READ(16).
    std::vector<uint8_t> r16 = {0x88, 0, 0, 0, 0, 0};
    std::vector<uint8_t> l = be32(kBlocks - 1);
    r16.insert(r16.end(), l.begin(), l.end());
    r16.insert(r16.end(), {0, 0, 0, 1, 0, 0});
    Done last = commandIn(r16, 512);
    EXPECT_TRUE(last.data == std::vector<uint8_t>(image_.end() - 512, image_.end()));
}

TEST_F(StorageFixture, WritesReachTheImageFile)
{
    std::vector<uint8_t> pattern(8 * 512);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(0xa5 ^ i ^ (i >> 8));
    // WRITE(10) of 8 blocks at block 300, with the 4096 data bytes split into 1536 and 2560 across
    // two OUT transfers.
    EXPECT_EQ(out(cbw(++tag_, uint32_t(pattern.size()), false, rw10(0x2a, 300, 8))).status, 31);
    EXPECT_EQ(out(std::vector<uint8_t>(pattern.begin(), pattern.begin() + 1536)).status, 1536);
    EXPECT_EQ(out(std::vector<uint8_t>(pattern.begin() + 1536, pattern.end())).status, 4096 - 1536);
    Csw c = csw(in(13));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.residue, 0u);
    EXPECT_EQ(fileBytes(300 * 512, pattern.size()), pattern);
    // Block 299, just before the write, must still hold the original bytes.
    EXPECT_EQ(fileBytes(299 * 512, 512), std::vector<uint8_t>(image_.begin() + 299 * 512, image_.begin() + 300 * 512));
    // And a read gives it back.
    EXPECT_EQ(commandIn(rw10(0x28, 300, 8), 4096).data, pattern);
}

TEST_F(StorageFixture, ReadOnlyImageIsWriteProtected)
{
    // Replaces the read-write device with one that opens the same image read-only.
    dev_ = makeDevice(path_, true);
    EXPECT_TRUE(dev_->readOnly());
    // Bit 0x80 of byte 2 of the MODE SENSE header is the write-protect bit.
    EXPECT_EQ(commandIn({0x1a, 0, 0x3f, 0, 4, 0}, 4).data[2] & 0x80, 0x80);
    EXPECT_EQ(out(cbw(++tag_, 512, false, rw10(0x2a, 0, 1))).status, 31);
    // The data phase of a write to a read-only image stalls the OUT pipe. Once the halt is
    // cleared, the status is failed with sense key 0x07, DATA PROTECT, and the file keeps its
    // original bytes.
    EXPECT_EQ(out(std::vector<uint8_t>(512)).status, kErrPipe);
    EXPECT_EQ(clearHalt(0x01).status, 0);
    EXPECT_EQ(csw(in(13)).status, 1);
    EXPECT_EQ(sense()[2], 0x07);
    EXPECT_EQ(fileBytes(0, 512), std::vector<uint8_t>(image_.begin(), image_.begin() + 512));
}

TEST_F(StorageFixture, PhaseErrors)
{
    struct Row {
        const char* what;
        uint32_t hostLength;
        bool hostIn;
        std::vector<uint8_t> cdb;
        uint8_t stalled;  // the pipe the host finds stalled, 0 for none
    } rows[] = {
        {"host expects no data, device has some", 0, false, rw10(0x28, 0, 1), 0},
        {"host expects less than the device has", 256, true, rw10(0x28, 0, 1), 0x81},
        {"host sends where the device would send", 512, false, rw10(0x28, 0, 1), 0x01},
        {"host reads where the device would take", 512, true, rw10(0x2a, 0, 1), 0x81},
        {"host sends less than the device takes", 512, false, rw10(0x2a, 0, 2), 0x01},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(out(cbw(++tag_, r.hostLength, r.hostIn, r.cdb)).status, 31);
        if (r.stalled == 0x81) {
            EXPECT_EQ(in(r.hostLength).status, kErrPipe);
        } else if (r.stalled == 0x01) {
            EXPECT_EQ(out(std::vector<uint8_t>(r.hostLength)).status, kErrPipe);
        }
        if (r.stalled) {
            EXPECT_EQ(clearHalt(r.stalled).status, 0);
        }
        Csw c = csw(in(13));
        EXPECT_EQ(c.status, 2);
        EXPECT_EQ(c.tag, tag_);
        // The host's reset recovery, then the device works again.
        EXPECT_EQ(reset().status, 0);
        EXPECT_EQ(commandIn({0x00, 0, 0, 0, 0, 0}, 0).status.status, 0);
    }
    // Nothing was written by the refused writes.
    EXPECT_EQ(fileBytes(0, 1024), std::vector<uint8_t>(image_.begin(), image_.begin() + 1024));

    // More OUT data than the wrapper announced.
    EXPECT_EQ(out(cbw(++tag_, 512, false, rw10(0x2a, 0, 1))).status, 31);
    EXPECT_EQ(out(std::vector<uint8_t>(1024)).status, kErrPipe);
    EXPECT_EQ(clearHalt(0x01).status, 0);
    EXPECT_EQ(csw(in(13)).status, 2);
}

TEST_F(StorageFixture, InvalidWrapperStallsBothPipesUntilReset)
{
    std::vector<uint8_t> bad = cbw(++tag_, 0, false, {0x00, 0, 0, 0, 0, 0});
    // Spoiling the signature makes the wrapper invalid. The device then stalls both pipes, so even
    // a later 30-byte OUT is refused.
    bad[0] ^= 0xff;
    EXPECT_EQ(out(bad).status, kErrPipe);
    EXPECT_EQ(out(std::vector<uint8_t>(30)).status, kErrPipe);
    // Clearing the halts alone is not enough.
    EXPECT_EQ(clearHalt(0x81).status, 0);
    EXPECT_EQ(clearHalt(0x01).status, 0);
    // Clearing both halts without a reset leaves the IN pipe stalled, and a reset without clearing
    // the halts does the same. Only the reset followed by both clears lets the next command run.
    EXPECT_EQ(in(13).status, kErrPipe);
    EXPECT_EQ(reset().status, 0);
    EXPECT_EQ(in(13).status, kErrPipe) << "the halt stays until cleared";
    EXPECT_EQ(clearHalt(0x81).status, 0);
    EXPECT_EQ(clearHalt(0x01).status, 0);
    EXPECT_EQ(commandIn({0x12, 0, 0, 0, 36, 0}, 36).data.size(), 36u);
    // A wrapper of the wrong size is invalid too.
    std::vector<uint8_t> longer = cbw(++tag_, 0, false, {0x00, 0, 0, 0, 0, 0});
    // A 32-byte wrapper, one byte longer than 31, is refused even with a valid signature.
    longer.push_back(0);
    EXPECT_EQ(out(longer).status, kErrPipe);
}

TEST_F(StorageFixture, AnInBeforeItsCommandWaitsForIt)
{
    // A host may queue the data IN before the wrapper: the device NAKs until it has data.
    std::vector<Reply> got;
    Message early = bulkMessage(0x81, 36);
    // The callback is kept by the device and called only once data exists, so got is empty right
    // after handle() and gets exactly one 36-byte reply when the INQUIRY wrapper arrives.
    dev_->handle(early, [&](const uint8_t* frame, size_t size) {
        Reply r;
        r.status = int32_t(le32(frame + 8 + 33));
        r.data.assign(frame + 8 + 33 + 4, frame + size);
        got.push_back(r);
    });
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(out(cbw(++tag_, 36, true, {0x12, 0, 0, 0, 36, 0})).status, 31);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 36);
    EXPECT_EQ(csw(in(13)).status, 0);
}

TEST(StorageDeviceOpen, RefusesMissingAndTooSmallImages)
{
    SimDeviceConfig c;
    StorageDevice d(c);
    std::string why;
    // The same why string is reused for each failed open. A 4-byte image and a directory are both
    // refused.
    EXPECT_FALSE(d.open("/nonexistent/disk.img", why));
    EXPECT_NE(why.find("cannot open"), std::string::npos);
    char name[] = "/tmp/hubsim-small-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "tiny", 4), 4);
    close(fd);
    EXPECT_FALSE(d.open(name, why));
    EXPECT_FALSE(d.open("/tmp", why));
    unlink(name);
}

}  // namespace
