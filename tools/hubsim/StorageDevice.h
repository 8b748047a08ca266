// StorageDevice: a USB mass-storage device (bulk-only transport, SCSI transparent command
// set, one LUN) backed by an image file: reads and writes go to the file itself at the
// block's offset (pread/pwrite straight into or out of the transfer buffer). Endpoints
// 0x81 (bulk IN) and 0x01 (bulk OUT). The disk is the file's size in 512-byte blocks.
//
// Transport: a command block wrapper on 0x01 starts a command; its data phase runs over
// as many bulk transfers as the host cuts it into; the next IN gives the status wrapper.
// Host and device disagreeing about direction or length give a phase error; a failed
// command with a data phase stalls the host's data pipe before the status; an invalid
// wrapper stalls both pipes until a Bulk-Only reset. Sense data of a failed command waits
// for REQUEST SENSE.
//
// Threads: everything runs under SimDevice's mutex (handle() takes it; the constructor
// and open run before the device is shared).
#pragma once

#include "SimDevice.h"

#include <array>
#include <string>

namespace hub {

class StorageDevice : public SimDevice {
public:
    static constexpr uint32_t kBlockSize = 512;
    static constexpr uint8_t kBulkIn = 0x81;
    static constexpr uint8_t kBulkOut = 0x01;

    explicit StorageDevice(const SimDeviceConfig& config);
    ~StorageDevice() override;

    // Opens the image read-write (read-only when asked or when the file cannot be
    // written: the disk is then write-protected). False with `why` set when it cannot be
    // opened or holds less than one block.
    bool open(const std::string& path, std::string& why, bool readOnly = false);
    uint64_t blocks() const;
    bool readOnly() const;

    // The transport's phase, for tests.
    enum class Phase { Command, DataIn, DataOut, Status };
    Phase phase() const;

protected:
    bool otherControl(const uint8_t setup[8], const uint8_t* out, size_t outLen, uint8_t* in,
                      ControlResult& result) override;
    bool bulk(uint8_t endpoint, const uint8_t* data, uint32_t length, uint8_t* in,
              int32_t& result) override;
    int32_t isoPacket(uint8_t endpoint, const uint8_t* data, uint32_t length,
                      uint8_t* in) override;

private:
    enum Status : uint8_t { kPassed = 0, kFailed = 1, kPhaseError = 2 };
    enum class Dir { None, In, Out };
    // What the device makes of a command block, before it meets the host's view.
    struct Intent {
        Dir dir = Dir::None;
        uint32_t length = 0;       // bytes the device would move
        bool disk = false;         // data is the image from `offset`; else reply_
        uint64_t offset = 0;
        bool failed = false;       // sense_ holds why
    };

    void commandBlock(const uint8_t* cbw, uint32_t length, int32_t& result);
    Intent execute(const uint8_t* cdb, uint8_t cdbLength);
    Intent fail(uint8_t key, uint8_t asc, uint8_t ascq = 0);
    Intent reply(const uint8_t* data, size_t size, uint32_t allocation);
    // The block range of a READ/WRITE/VERIFY command; false (sense set) when it is out of
    // range.
    bool blockRange(const uint8_t* cdb, uint8_t cdbLength, uint64_t& lba, uint32_t& count);
    Intent inquiry(const uint8_t* cdb);
    Intent modeSense(const uint8_t* cdb, bool ten);
    Intent requestSense(const uint8_t* cdb);
    void dataIn(uint8_t* in, uint32_t length, int32_t& result);
    void dataOut(const uint8_t* data, uint32_t length, int32_t& result);
    void statusWrapper(uint8_t* in, uint32_t length, int32_t& result);
    void stallPipes();

    int fd_ = -1;
    uint64_t blocks_ = 0;
    bool readOnly_ = false;
    bool needReset_ = false;  // an invalid wrapper: both pipes stall until a reset

    Phase phase_ = Phase::Command;
    uint32_t tag_ = 0;
    uint32_t hostLength_ = 0;   // the wrapper's data transfer length
    uint32_t moved_ = 0;        // bytes of the data phase the host has moved so far
    Intent intent_;             // the device's side, length clipped to the host's
    uint8_t status_ = kPassed;
    bool lastShort_ = false;    // the last IN of the data phase ended short
    std::array<uint8_t, 18> sense_{};
    std::vector<uint8_t> reply_;
};

}  // namespace hub
