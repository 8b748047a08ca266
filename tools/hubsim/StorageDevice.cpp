/*
 * Emulates a USB bulk-only mass-storage disk backed by an image file or block device, as a
 * SimDevice subclass. bulk() drives a phase machine: an OUT command wrapper goes to
 * commandBlock(), which runs the SCSI command through execute() into an Intent (direction, length,
 * disk offset, or canned reply_); dataIn()/dataOut() then move bytes against the file or reply_;
 * statusWrapper() sends the status and returns to Command. The sense data left by fail() is what
 * REQUEST SENSE later reports. All handlers run with `mutex_` held, and the public getters take it
 * themselves.
 */
#include "StorageDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hub {

namespace {

// Both signatures are compared with and written by get32/put32, the same helpers for wrapper
// fields, so the byte order follows those helpers.
constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr uint32_t kCbwSize = 31;
constexpr uint32_t kCswSize = 13;

// Sense keys and additional sense codes the device reports.
constexpr uint8_t kNoSense = 0x00, kMediumError = 0x03, kIllegalRequest = 0x05,
                  kDataProtect = 0x07;
constexpr uint8_t kAscWriteFault = 0x03, kAscReadError = 0x11, kAscInvalidOpcode = 0x20,
                  kAscLbaOutOfRange = 0x21, kAscInvalidField = 0x24, kAscLunNotSupported = 0x25,
                  kAscWriteProtected = 0x27, kAscSavingNotSupported = 0x39;

// SCSI command blocks and capacity data are big-endian, unlike the USB setup fields read in
// otherControl.
uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void putBe64(uint8_t* p, uint64_t v)
{
    putBe32(p, uint32_t(v >> 32));
    putBe32(p + 4, uint32_t(v));
}

// The command block's length by its operation code group; 0 for reserved groups.
uint8_t cdbSize(uint8_t opcode)
{
    // The top three opcode bits select the command block length: 0x28 >> 5 is 1, giving 10; 0x88
    // >> 5 is 4, giving 16; groups 3, 6 and 7 return 0 and are refused as invalid opcodes.
    switch (opcode >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return 0;
    }
}

// Loops because pread may return fewer bytes; EINTR retries, while an error or end of file (0)
// fails, so reading past a shrunken image reports an error instead of short data.
bool readFull(int fd, uint8_t* to, size_t n, uint64_t offset)
{
    while (n > 0) {
        ssize_t got = ::pread(fd, to, n, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        to += got;
        n -= size_t(got);
        offset += uint64_t(got);
    }
    return true;
}

// Same loop for pwrite; a 0 return also fails so the loop cannot spin forever.
bool writeFull(int fd, const uint8_t* from, size_t n, uint64_t offset)
{
    while (n > 0) {
        ssize_t put = ::pwrite(fd, from, n, off_t(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        from += put;
        n -= size_t(put);
        offset += uint64_t(put);
    }
    return true;
}

}  // namespace

StorageDevice::StorageDevice(const SimDeviceConfig& config) : SimDevice(config)
{
    const bool ss = superSpeed();
    const uint16_t max = bulkMaxPacket();
    // The total-length bytes 2 and 3 start at zero and are filled in little-endian after the
    // endpoints are added, since their size depends on the speed.
    std::vector<uint8_t> cfg = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                                // mass storage, SCSI transparent, bulk-only
                                9, 4, 0, 0, 2, 8, 6, 0x50, 0};
    // On SuperSpeed the endpoints get a max burst of 15; otherwise no companion data is added.
    addEndpoint(cfg, kBulkIn, 2, max, 0, ss, ss ? 15 : 0);
    addEndpoint(cfg, kBulkOut, 2, max, 0, ss, ss ? 15 : 0);
    cfg[2] = uint8_t(cfg.size());
    cfg[3] = uint8_t(cfg.size() >> 8);
    setDescriptors(cfg);
    // Starts with fixed-format sense (0x70, 10 additional bytes) reporting no error, so a REQUEST
    // SENSE before any failure gets valid data.
    sense_[0] = 0x70;
    sense_[7] = 10;
}

StorageDevice::~StorageDevice()
{
    // The service thread is stopped before the descriptor is closed; per stop(), answers still
    // queued are sent first.
    stop();
    if (fd_ >= 0)
        ::close(fd_);
}

bool StorageDevice::open(const std::string& path, std::string& why, bool readOnly)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A read-only request skips the read-write open entirely; a read-write open refused for
    // permission or a read-only filesystem falls back to read-only instead of failing.
    int fd = readOnly ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (readOnly || (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        readOnly = true;
    }
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The size comes from seeking to the end rather than st_size, so block devices are measured
    // too; a trailing partial block is dropped (1000 bytes gives 1 block).
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) || size < off_t(kBlockSize)) {
        why = path + " is not a file of at least one 512-byte block";
        ::close(fd);
        return false;
    }
    // Only a fully checked file replaces the current one, so a failed open leaves the old image in
    // use.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    readOnly_ = readOnly;
    blocks_ = uint64_t(size) / kBlockSize;
    return true;
}

uint64_t StorageDevice::blocks() const
{
    // Locked because the reader threads update these fields inside handle().
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
}

bool StorageDevice::readOnly() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return readOnly_;
}

StorageDevice::Phase StorageDevice::phase() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_;
}

bool StorageDevice::otherControl(const uint8_t setup[8], const uint8_t*, size_t, uint8_t* in,
                                 ControlResult& result)
{
    // Setup wValue, wIndex and wLength are little-endian.
    const uint16_t value = uint16_t(setup[2] | setup[3] << 8);
    const uint16_t index = uint16_t(setup[4] | setup[5] << 8);
    const uint16_t length = uint16_t(setup[6] | setup[7] << 8);
    // Class request to the interface with bRequest 0xff and all fields zero: the Bulk-Only reset,
    // which is the only way to clear needReset_.
    if (setup[0] == 0x21 && setup[1] == 0xff && value == 0 && index == 0 && length == 0) {
        // Bulk-Only reset: ready for a command; halted pipes stay halted until cleared.
        phase_ = Phase::Command;
        needReset_ = false;
        moved_ = 0;
        return true;
    }
    // GET MAX LUN reports 0, the highest LUN number; commandBlock refuses any other LUN.
    if (setup[0] == 0xa1 && setup[1] == 0xfe && value == 0 && index == 0 && length == 1) {
        in[0] = 0;  // GET MAX LUN: one LUN
        result.actual = 1;
        return true;
    }
    return false;
}

int32_t StorageDevice::isoPacket(uint8_t, const uint8_t*, uint32_t, uint8_t*)
{
    return kErrPipe;
}

void StorageDevice::stallPipes()
{
    haltLocked(kBulkIn);
    haltLocked(kBulkOut);
}

bool StorageDevice::bulk(uint8_t endpoint, const uint8_t* data, uint32_t length, uint8_t* in,
                         int32_t& result)
{
    // Unknown endpoints stall this request without marking anything halted.
    if (endpoint != kBulkIn && endpoint != kBulkOut) {
        result = kErrPipe;
        return true;
    }
    // After an invalid wrapper, each request on either pipe halts it again until the reset
    // arrives, even after a clear-halt.
    if (needReset_) {
        haltLocked(endpoint);
        result = kErrPipe;
        return true;
    }
    // OUT traffic is a command wrapper or command data, depending on the phase.
    if (endpoint == kBulkOut) {
        switch (phase_) {
        case Phase::Command:
            commandBlock(data, length, result);
            return true;
        case Phase::DataOut:
            dataOut(data, length, result);
            return true;
        case Phase::DataIn:
        case Phase::Status:
            // Data towards the device while it owes the host data or status.
            status_ = kPhaseError;
            phase_ = Phase::Status;
            haltLocked(kBulkOut);
            result = kErrPipe;
            return true;
        }
    }
    // IN traffic carries data or the status wrapper; in Command or DataOut there is nothing to
    // send, so the request is parked.
    switch (phase_) {
    case Phase::DataIn:
        dataIn(in, length, result);
        return true;
    case Phase::Status:
        statusWrapper(in, length, result);
        return true;
    case Phase::Command:
    case Phase::DataOut:
        return false;  // nothing to send yet: the device NAKs
    }
    return false;
}

void StorageDevice::commandBlock(const uint8_t* cbw, uint32_t length, int32_t& result)
{
    // Valid means exactly 31 bytes, the signature, zero reserved bits above the LUN, and a command
    // length of 1 to 16.
    if (length != kCbwSize || get32(cbw) != kCbwSignature || (cbw[13] & 0xf0) != 0 ||
        cbw[14] == 0 || cbw[14] > 16) {
        // Not a valid wrapper: both pipes stall until a reset recovery.
        needReset_ = true;
        stallPipes();
        result = kErrPipe;
        return;
    }
    // The tag is echoed unchanged in the status wrapper; hostLength_ is the data length the host
    // announced.
    tag_ = get32(cbw + 4);
    hostLength_ = get32(cbw + 8);
    const bool hostIn = (cbw[12] & 0x80) != 0;
    const uint8_t lun = cbw[13] & 0x0f;
    moved_ = 0;
    lastShort_ = false;
    status_ = kPassed;
    // Each new wrapper resets moved_ and the status before execution; the wrapper itself is
    // reported as fully taken.
    intent_ = lun != 0 ? fail(kIllegalRequest, kAscLunNotSupported) : execute(cbw + 15, cbw[14]);
    result = int32_t(length);

    // A command with no data matches either direction; e.g. a READ of 2 blocks (1024 bytes) under
    // a wrapper announcing 512 IN bytes gives a phase error, an IN stall, and then status.
    const bool dirMatches = intent_.length == 0 || (intent_.dir == Dir::In) == hostIn;
    if (intent_.failed || !dirMatches || intent_.length > hostLength_) {
        status_ = intent_.failed ? kFailed : kPhaseError;
        intent_.length = 0;
        // The host's data phase ends at once with a stall; the status follows.
        if (hostLength_ > 0)
            haltLocked(hostIn ? kBulkIn : kBulkOut);
        phase_ = Phase::Status;
        return;
    }
    // With no host data the status is next; otherwise the data phase follows the host's direction.
    phase_ = hostLength_ == 0 ? Phase::Status : hostIn ? Phase::DataIn : Phase::DataOut;
}

void StorageDevice::dataIn(uint8_t* in, uint32_t length, int32_t& result)
{
    // have becomes 0 once moved_ passes the intent, so a host that asked for more gets a
    // zero-length packet: intent 8 and host 4096 means a 512-byte request gets 8 bytes, which is
    // short and ends the phase.
    const uint32_t have = intent_.length - std::min(moved_, intent_.length);
    const uint32_t n = std::min(length, have);
    if (n > 0) {
        if (!intent_.disk) {
            std::memcpy(in, reply_.data() + moved_, n);
        } else if (!readFull(fd_, in, n, intent_.offset + moved_)) {
            std::memset(in, 0, n);
            if (status_ == kPassed) {
                fail(kMediumError, kAscReadError);
                status_ = kFailed;
            }
        }
    }
    moved_ += n;
    result = int32_t(n);
    // A short transfer (or a zero-length one) ends the data phase early.
    if (moved_ >= hostLength_ || n < length)
        phase_ = Phase::Status;
}

void StorageDevice::dataOut(const uint8_t* data, uint32_t length, int32_t& result)
{
    // moved_ never exceeds hostLength_ here, since the phase ends when they meet, so room cannot
    // wrap.
    const uint32_t room = hostLength_ - moved_;
    if (length > room) {
        // More than the wrapper announced: the host and the device disagree.
        status_ = kPhaseError;
        phase_ = Phase::Status;
        haltLocked(kBulkOut);
        result = kErrPipe;
        return;
    }
    // Bytes past what the command takes are accepted and dropped.
    const uint32_t done = std::min(moved_, intent_.length);
    const uint32_t take = std::min(length, intent_.length - done);
    // After a write error, later packets are counted but no longer written.
    if (take > 0 && intent_.disk && status_ == kPassed &&
        !writeFull(fd_, data, take, intent_.offset + done)) {
        fail(kMediumError, kAscWriteFault);
        status_ = kFailed;
    }
    moved_ += length;
    result = int32_t(length);
    if (moved_ == hostLength_)
        phase_ = Phase::Status;
}

void StorageDevice::statusWrapper(uint8_t* in, uint32_t length, int32_t& result)
{
    uint8_t csw[kCswSize];
    put32(csw, kCswSignature);
    put32(csw + 4, tag_);
    // The residue is what the host announced minus the bytes the command used; a failed command
    // has intent length 0, so its residue is the whole host length.
    put32(csw + 8, hostLength_ - std::min(moved_, intent_.length));
    csw[12] = status_;
    // A request shorter than 13 bytes gets a truncated wrapper, yet the device still goes back to
    // Command.
    const uint32_t n = std::min(length, kCswSize);
    std::memcpy(in, csw, n);
    result = int32_t(n);
    phase_ = Phase::Command;
}

StorageDevice::Intent StorageDevice::fail(uint8_t key, uint8_t asc, uint8_t ascq)
{
    // Builds 18 bytes of fixed-format sense (byte 7 holds 10 more bytes after byte 7); callers
    // also call it with no-sense just to clear the sense.
    sense_.fill(0);
    sense_[0] = 0x70;  // current error, fixed format
    sense_[2] = key;
    sense_[7] = 10;
    sense_[12] = asc;
    sense_[13] = ascq;
    Intent i;
    i.failed = true;
    return i;
}

StorageDevice::Intent StorageDevice::reply(const uint8_t* data, size_t size, uint32_t allocation)
{
    // Trimmed to the allocation length; an allocation of 0 gives a zero-length intent, which
    // matches any host direction.
    const size_t n = std::min<size_t>(size, allocation);
    reply_.assign(data, data + n);
    Intent i;
    i.dir = Dir::In;
    i.length = uint32_t(n);
    return i;
}

bool StorageDevice::blockRange(const uint8_t* cdb, uint8_t cdbLength, uint64_t& lba, uint32_t& count)
{
    switch (cdbLength) {
    case 6:
        // The 6-byte form has a 21-bit LBA, e.g. bytes 0x01 0x02 0x03 give 66051, and a count of 0
        // means 256; in the other forms a count of 0 means no blocks.
        lba = uint32_t(cdb[1] & 0x1f) << 16 | uint32_t(cdb[2]) << 8 | cdb[3];
        count = cdb[4] == 0 ? 256 : cdb[4];
        break;
    case 10:
        lba = be32(cdb + 2);
        count = be16(cdb + 7);
        break;
    case 12:
        lba = be32(cdb + 2);
        count = be32(cdb + 6);
        break;
    default:
        lba = uint64_t(be32(cdb + 2)) << 32 | be32(cdb + 6);
        count = be32(cdb + 10);
        break;
    }
    // Written so it cannot overflow: with 1000 blocks, LBA 990 and count 20 fail because 20 > 10;
    // LBA 1000 with count 0 passes.
    if (lba > blocks_ || count > blocks_ - lba) {
        fail(kIllegalRequest, kAscLbaOutOfRange);
        return false;
    }
    // The byte length must fit the 32-bit intent and wrapper fields, so 8388608 blocks or more (4
    // GiB) is refused.
    if (uint64_t(count) * kBlockSize > 0xffffffffULL) {
        fail(kIllegalRequest, kAscInvalidField);
        return false;
    }
    return true;
}

StorageDevice::Intent StorageDevice::execute(const uint8_t* cdb, uint8_t cdbLength)
{
    const uint8_t opcode = cdb[0];
    const uint8_t need = cdbSize(opcode);
    // REQUEST SENSE is exempt so it can still report the previous command's error.
    if (opcode != 0x03)
        fail(kNoSense, 0);  // sense describes the last command only
    if (need == 0)
        return fail(kIllegalRequest, kAscInvalidOpcode);
    // The command block given may be longer than the opcode needs, but never shorter.
    if (cdbLength < need)
        return fail(kIllegalRequest, kAscInvalidField);
    switch (opcode) {
    case 0x00:  // TEST UNIT READY
    case 0x1b:  // START STOP UNIT
    case 0x1e:  // PREVENT ALLOW MEDIUM REMOVAL
        return Intent{};
    case 0x03:
        return requestSense(cdb);
    case 0x12:
        return inquiry(cdb);
    case 0x1a:
        return modeSense(cdb, false);
    case 0x5a:
        return modeSense(cdb, true);
    case 0x25: {  // READ CAPACITY(10)
        uint8_t d[8];
        // Reports the last LBA, capped at 0xffffffff, which tells the host to use READ
        // CAPACITY(16); a 1 MiB image (2048 blocks) reports 2047 and 512.
        putBe32(d, blocks_ - 1 > 0xfffffffeULL ? 0xffffffffU : uint32_t(blocks_ - 1));
        putBe32(d + 4, kBlockSize);
        return reply(d, sizeof d, sizeof d);
    }
    case 0x9e: {  // SERVICE ACTION IN(16): READ CAPACITY(16) only
        if ((cdb[1] & 0x1f) != 0x10)
            return fail(kIllegalRequest, kAscInvalidField);
        uint8_t d[32] = {};
        putBe64(d, blocks_ - 1);
        putBe32(d + 8, kBlockSize);
        // The reply is cut to the allocation length in bytes 10 to 13.
        return reply(d, sizeof d, be32(cdb + 10));
    }
    case 0x08:
    case 0x28:
    case 0xa8:
    case 0x88:
    case 0x0a:
    case 0x2a:
    case 0xaa:
    case 0x8a: {
        // Write opcodes end in 0xa (0x0a, 0x2a, 0xaa, 0x8a); reads end in 0x8.
        const bool write = (opcode & 0x0f) == 0x0a;
        if (write && readOnly_)
            return fail(kDataProtect, kAscWriteProtected);
        uint64_t lba = 0;
        uint32_t count = 0;
        // blockRange has already set the sense; only the failed intent is built here.
        if (!blockRange(cdb, need, lba, count)) {
            Intent i;
            i.failed = true;
            return i;
        }
        Intent i;
        i.dir = write ? Dir::Out : Dir::In;
        // Cannot overflow, since blockRange limited count * 512 to 32 bits.
        i.length = count * kBlockSize;
        i.disk = true;
        i.offset = lba * kBlockSize;
        return i;
    }
    case 0x2f: {  // VERIFY(10): the medium is always readable; byte compare is not offered
        if (cdb[1] & 0x02)
            return fail(kIllegalRequest, kAscInvalidField);
        uint64_t lba = 0;
        uint32_t count = 0;
        if (!blockRange(cdb, need, lba, count)) {
            Intent i;
            i.failed = true;
            return i;
        }
        return Intent{};
    }
    case 0x35:  // SYNCHRONIZE CACHE(10): writes went to the file; make them durable
        // On a read-only image it succeeds without syncing.
        if (!readOnly_ && ::fdatasync(fd_) != 0)
            return fail(kMediumError, kAscWriteFault);
        return Intent{};
    default:
        return fail(kIllegalRequest, kAscInvalidOpcode);
    }
}

StorageDevice::Intent StorageDevice::requestSense(const uint8_t* cdb)
{
    if (cdb[1] & 0x01)  // descriptor format is not offered
        return fail(kIllegalRequest, kAscInvalidField);
    // The sense is copied and then cleared, so it is reported once; the allocation byte cdb[4] can
    // cut the 18 bytes short.
    std::array<uint8_t, 18> s = sense_;
    fail(kNoSense, 0);
    return reply(s.data(), s.size(), cdb[4]);
}

StorageDevice::Intent StorageDevice::inquiry(const uint8_t* cdb)
{
    // The 16-bit allocation length is in bytes 3 and 4.
    const uint32_t allocation = be16(cdb + 3);
    if (cdb[1] & 0x01) {  // vital product data
        if (cdb[2] == 0x00) {
            // Supported-pages list: page 0x00 itself and the serial number page 0x80, 2 entries.
            const uint8_t pages[] = {0, 0x00, 0, 2, 0x00, 0x80};
            return reply(pages, sizeof pages, allocation);
        }
        if (cdb[2] == 0x80) {
            std::vector<uint8_t> d = {0, 0x80, 0, 0};
            // The serial number page carries at most 64 serial characters, and byte 3 holds their
            // count.
            for (size_t i = 0; i < config_.serial.size() && i < 64; ++i)
                d.push_back(uint8_t(config_.serial[i]));
            d[3] = uint8_t(d.size() - 4);
            return reply(d.data(), d.size(), allocation);
        }
        return fail(kIllegalRequest, kAscInvalidField);
    }
    // A page code without the EVPD bit is invalid.
    if (cdb[2] != 0)
        return fail(kIllegalRequest, kAscInvalidField);
    // Standard data is 36 bytes; byte 4 counts the 31 bytes after it.
    uint8_t d[36] = {0x00, 0x00, 0x04, 0x02, 31, 0, 0, 0};
    // Vendor (8 bytes), product (16) and revision (4) are space-padded, and the product is cut at
    // 16 characters.
    std::memset(d + 8, ' ', 28);
    std::memcpy(d + 8, "hubsim", 6);
    std::memcpy(d + 16, config_.product.data(), std::min<size_t>(config_.product.size(), 16));
    std::memcpy(d + 32, "1.00", 4);
    return reply(d, sizeof d, allocation);
}

StorageDevice::Intent StorageDevice::modeSense(const uint8_t* cdb, bool ten)
{
    // control is the page-control field; value 3 asks for saved values, which are not supported.
    const uint8_t page = cdb[2] & 0x3f, control = cdb[2] >> 6;
    const uint32_t allocation = ten ? be16(cdb + 7) : cdb[4];
    if (control == 3)
        return fail(kIllegalRequest, kAscSavingNotSupported);
    if (page != 0x08 && page != 0x3f)
        return fail(kIllegalRequest, kAscInvalidField);
    // The 6-byte form has a 4-byte header and the 10-byte form an 8-byte one, with no block
    // descriptors.
    const size_t header = ten ? 8 : 4;
    std::vector<uint8_t> d(header, 0);
    // Caching page: writes go straight to the file, so no write cache; all fields fixed
    // (the changeable-values form is all zero).
    uint8_t caching[20] = {0x08, 0x12};
    d.insert(d.end(), caching, caching + sizeof caching);
    const uint8_t wp = readOnly_ ? 0x80 : 0;
    if (ten) {
        // The mode data length excludes its own field: 28 - 2 = 26 for the 10-byte form and 24 - 1
        // = 23 for the 6-byte form; bit 0x80 of the device-specific byte is write-protect.
        d[0] = uint8_t((d.size() - 2) >> 8);
        d[1] = uint8_t(d.size() - 2);
        d[3] = wp;
    } else {
        d[0] = uint8_t(d.size() - 1);
        d[2] = wp;
    }
    return reply(d.data(), d.size(), allocation);
}

}  // namespace hub
