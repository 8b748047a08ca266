/*
 * Pure helpers for vhci_hcd through sysfs: file paths chosen by kernel version, kernel release
 * parsing, speed mapping, attach and detach lines, and the free-port search.
 * usbip_vhci_get_free_port_new_method reads status files in index order through the caller's
 * StatusReader and trims each to kMaxStatusRead. It passes the text to findFreePortNew, where
 * firstMatchingLine skips the header and returns the first line the per-layout lambda accepts.
 */
#include "driver/VhciSysfs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// A whole field of decimal digits (leading zeros allowed: "004" is 4, never octal).
bool parseDecimal(const std::string& field, long& out)
{
    // At most 9 digits keeps the value below 10^9, so it fits both long and the later int cast.
    if (field.empty() || field.size() > 9)
        return false;
    long v = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Returns -1 for text with no header line or no accepted line. Each line gets its own stream, so a
// malformed line does not affect the next.
template <class Fn>
int firstMatchingLine(const std::string& text, Fn fn)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line)) // column header
        return -1;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int port = fn(fields);
        if (port >= 0)
            return port;
    }
    return -1;
}

} // namespace

bool VhciSysfs::parseKernelRelease(const char* release, int& major, int& minor)
{
    if (!release)
        return false;
    int a = 0, b = 0;
    // For example, "5.4.0" gives 5 and 4. "5" alone fails, and the outputs are left untouched.
    if (sscanf(release, "%d.%d", &a, &b) != 2)
        return false;
    major = a;
    minor = b;
    return true;
}

bool VhciSysfs::isNewLayout(int kernelMajor, int kernelMinor)
{
    // For example, 4.12 uses the old layout, while 4.13 and 5.0 use the new one.
    return kernelMajor > 4 || (kernelMajor == 4 && kernelMinor >= 13);
}

std::string VhciSysfs::attachPath(int kernelMajor, int kernelMinor)
{
    return std::string(kRoot) + (isNewLayout(kernelMajor, kernelMinor) ? ".0" : "") + "/attach";
}

std::string VhciSysfs::detachPath(int kernelMajor, int kernelMinor)
{
    return std::string(kRoot) + (isNewLayout(kernelMajor, kernelMinor) ? ".0" : "") + "/detach";
}

std::string VhciSysfs::statusPathNew(int index)
{
    // Index 0 gives ".../status", and index 2 gives ".../status.2"; negative indexes are treated
    // like 0.
    std::string p = std::string(kRoot) + ".0/status";
    if (index >= 1)
        p += "." + std::to_string(index);
    return p;
}

std::string VhciSysfs::statusPathOld() { return std::string(kRoot) + "/status"; }

uint32_t VhciSysfs::usbipSpeedFromByte(uint8_t speed)
{
    switch (speed) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return kSpeedSuper;
    }
}

std::string VhciSysfs::attachLine(uint32_t port, int socket, uint32_t devid, uint32_t speed)
{
    char line[64];
    snprintf(line, sizeof line, "%u %d %u %u", port, socket, devid, speed);
    return line;
}

std::string VhciSysfs::detachLine(int port) { return std::to_string(port); }

int VhciSysfs::findFreePortNew(const std::string& statusText, uint32_t usbipSpeed)
{
    // Any speed other than 5 searches the "hs" hub.
    const char* wanted = usbipSpeed == kSpeedSuper ? "ss" : "hs";
    return firstMatchingLine(statusText, [&](std::istringstream& fields) {
        std::string hub, port, status;
        long portNo = 0, statusNo = 0;
        // A line is skipped if its hub differs, its port or status is not a whole decimal field,
        // or its status is not 4. For example, "hs 0003 004 ..." gives port 3.
        if (!(fields >> hub >> port >> status) || hub != wanted || !parseDecimal(port, portNo) ||
            !parseDecimal(status, statusNo) || statusNo != kPortFree)
            return -1;
        return int(portNo);
    });
}

int VhciSysfs::findFreePortOld(const std::string& statusText)
{
    return firstMatchingLine(statusText, [&](std::istringstream& fields) {
        std::string port, status;
        long portNo = 0, statusNo = 0;
        if (!(fields >> port >> status) || !parseDecimal(port, portNo) || !parseDecimal(status, statusNo) ||
            statusNo != kPortFree)
            return -1;
        return int(portNo);
    });
}

VhciSysfs::PortSearch VhciSysfs::usbip_vhci_get_free_port_new_method(uint32_t usbipSpeed,
                                                                     const StatusReader& readStatus, int maxFiles)
{
    PortSearch result;
    for (int i = 0; i < maxFiles; ++i) {
        std::string text;
        int err = readStatus(i, text);
        // A missing file ends the search: there are no more files to try.
        if (err == ENOENT) {
            result.error = "There are no more free vhci_hcd ports, this device cant be attached!";
            return result;
        }
        char buf[96];
        // A positive value is an open error. It is reported at message level, not as an error.
        if (err > 0) {
            snprintf(buf, sizeof buf, "Error %lu reading vhci_hcd status", (unsigned long)err);
            result.error = buf;
            result.errorLevel = false;
            return result;
        }
        // The text is trimmed before the emptiness check.
        if (text.size() > kMaxStatusRead)
            text.resize(kMaxStatusRead);
        // A negative value is a read error and prints its magnitude. Empty text also fails,
        // printing 0.
        if (err < 0 || text.empty()) {
            snprintf(buf, sizeof buf, "Error %lu determining free virtual port", (unsigned long)(err < 0 ? -err : 0));
            result.error = buf;
            return result;
        }
        int port = findFreePortNew(text, usbipSpeed);
        if (port >= 0) {
            result.port = port;
            return result;
        }
    }
    // Reached only after maxFiles files were read without a free port.
    result.error = "There are no more free vhci_hcd ports, this device cant be attached!";
    return result;
}
