// VhciText: the controller's sysfs texts as pure functions. Parses the lines written to
// "attach" and "detach" the way the kernel's store handlers read them, and prints the
// "status" table the way the kernel's show handler prints it. No state, no locks; safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vhci {

// Port states as the kernel numbers them.
enum PortStatus : unsigned {
    kStatusFree = 4,      // VDEV_ST_NULL
    kStatusAttached = 5,  // VDEV_ST_NOTASSIGNED: socket taken, device not addressed yet
    kStatusUsed = 6,      // VDEV_ST_USED
};

// USB speeds as the attach line carries them.
enum Speed : unsigned {
    kSpeedLow = 1,
    kSpeedFull = 2,
    kSpeedHigh = 3,
    kSpeedWireless = 4,
    kSpeedSuper = 5,
    kSpeedSuperPlus = 6,
};

struct AttachRequest {
    uint32_t port = 0;
    uint32_t sockfd = 0;
    uint32_t devid = 0;
    uint32_t speed = 0;
};

// One row of a status table.
struct StatusRow {
    bool superSpeed = false;
    unsigned port = 0;
    unsigned status = kStatusFree;
    unsigned speed = 0;
    uint32_t devid = 0;
    unsigned sockfd = 0;
    std::string busid;  // only printed for kStatusUsed
};

// "%u %u %u %u" as the kernel's sscanf takes it: blanks skipped, no sign, anything after
// the fourth number ignored. A value that does not fit 32 bits is refused.
bool parseAttachLine(const char* buf, size_t len, AttachRequest& out);

// The detach text as kstrtoint takes it: optional sign, decimal digits, at most one
// trailing newline, nothing else. Negative values are refused.
bool parseDetachLine(const char* buf, size_t len, uint32_t& port);

// True for the speeds the kernel accepts in an attach line.
bool validSpeed(uint32_t speed);

// The whole status file: the header line, then one line per row.
std::string formatStatus(const std::vector<StatusRow>& rows);

extern const char* const kStatusHeader;

}  // namespace vhci
