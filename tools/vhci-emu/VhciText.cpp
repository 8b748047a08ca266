/*
 * Pure text helpers for the controller files: they parse the attach and detach lines into numbers
 * and print the status table from rows. There is no shared state, so they can be called from any
 * thread.
 */
#include "VhciText.h"

#include <cstdio>

namespace vhci {

const char* const kStatusHeader = "hub port sta spd dev      sockfd local_busid\n";

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads one unsigned decimal at `pos` (after blanks); false when there is none or it
// overflows 32 bits.
bool readU32(const char* buf, size_t len, size_t& pos, uint32_t& out)
{
    while (pos < len && isBlank(buf[pos]))
        ++pos;
    if (pos >= len || buf[pos] < '0' || buf[pos] > '9')
        return false;
    // The 64-bit accumulator is checked after each digit, so "4294967296" is refused once its last
    // digit is added. Leading zeros are accepted.
    uint64_t v = 0;
    while (pos < len && buf[pos] >= '0' && buf[pos] <= '9') {
        v = v * 10 + static_cast<unsigned>(buf[pos] - '0');
        if (v > UINT32_MAX)
            return false;
        ++pos;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool parseAttachLine(const char* buf, size_t len, AttachRequest& out)
{
    // sysfs hands the store a NUL-terminated copy: stop at an embedded NUL as it would.
    for (size_t i = 0; i < len; ++i)
        if (buf[i] == '\0') {
            len = i;
            break;
        }
    size_t pos = 0;
    AttachRequest r;
    // The numbers are read in the order port, sockfd, devid, speed. Any text after the speed is
    // ignored, and `out` is left unchanged on failure.
    if (!readU32(buf, len, pos, r.port) || !readU32(buf, len, pos, r.sockfd) ||
        !readU32(buf, len, pos, r.devid) || !readU32(buf, len, pos, r.speed))
        return false;
    out = r;
    return true;
}

bool parseDetachLine(const char* buf, size_t len, uint32_t& port)
{
    for (size_t i = 0; i < len; ++i)
        if (buf[i] == '\0') {
            len = i;
            break;
        }
    // Only one trailing newline is removed, so "3\n\n" fails at the remaining newline.
    if (len > 0 && buf[len - 1] == '\n')
        --len;
    size_t pos = 0;
    // A leading '+' is skipped. A '-' is not, so negative values fail as non-digits. A lone "+"
    // fails at the length check.
    if (pos < len && buf[pos] == '+')
        ++pos;
    if (pos >= len)
        return false;
    uint64_t v = 0;
    for (; pos < len; ++pos) {
        if (buf[pos] < '0' || buf[pos] > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(buf[pos] - '0');
        // The INT32_MAX bound gives kstrtoint's int range, so "2147483648" is refused.
        if (v > INT32_MAX)
            return false;
    }
    port = static_cast<uint32_t>(v);
    return true;
}

bool validSpeed(uint32_t speed)
{
    return speed >= kSpeedLow && speed <= kSpeedSuperPlus;
}

std::string formatStatus(const std::vector<StatusRow>& rows)
{
    std::string out = kStatusHeader;
    char line[160];
    for (const StatusRow& r : rows) {
        int n;
        // Only used rows show speed, devid, sockfd and busid. For example, hs port 3 with speed 3,
        // devid 0x10002, sockfd 7 and busid "1-1" prints "hs  0003 006 003 00010002 000007 1-1".
        if (r.status == kStatusUsed)
            n = std::snprintf(line, sizeof line, "%s  %04u %03u %03u %08x %06u %s\n",
                              r.superSpeed ? "ss" : "hs", r.port, r.status, r.speed,
                              static_cast<unsigned>(r.devid), r.sockfd, r.busid.c_str());
        else
            n = std::snprintf(line, sizeof line, "%s  %04u %03u 000 00000000 000000 0-0\n",
                              r.superSpeed ? "ss" : "hs", r.port, r.status);
        // `snprintf` returns the untruncated length, so the append is clamped to the 159
        // characters actually written into `line`.
        if (n > 0)
            out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                  : sizeof line - 1);
    }
    return out;
}

}  // namespace vhci
