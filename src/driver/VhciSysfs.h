// VhciSysfs: the pure parts of talking to vhci_hcd through sysfs: file names by kernel
// version, the kernel release parse, the USB/IP speed of a device, the attach line, and
// the search for a free port over the text of the "status" files.
//
// No state, no locks, no file access of its own: the port search reads each status file
// through the caller's reader, so the search order and the parsing are testable without a
// kernel. Callable from any thread (the driver thread calls it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class VhciSysfs {
public:
    static constexpr const char* kRoot = "/sys/devices/platform/vhci_hcd";
    static constexpr int kPortFree = 4;
    static constexpr uint32_t kSpeedSuper = 5;
    static constexpr size_t kMaxStatusRead = 2047; // bytes of a status file that are read

    // "%d.%d" at the start of a kernel release text (e.g. "4.13.0-45-generic" -> 4, 13).
    // False when it does not start so.
    static bool parseKernelRelease(const char* release, int& major, int& minor);
    // 4.13 and later: the ".0" controller files and the hs/ss status layout.
    static bool isNewLayout(int kernelMajor, int kernelMinor);
    // "/sys/devices/platform/vhci_hcd%s/attach" and ".../detach" with ".0" on 4.13 or later.
    static std::string attachPath(int kernelMajor, int kernelMinor);
    static std::string detachPath(int kernelMajor, int kernelMinor);
    // Status file `index` of the new layout: ".../vhci_hcd.0/status", then "status.%d".
    static std::string statusPathNew(int index);
    // The single status file of older kernels.
    static std::string statusPathOld();

    // A SuperSpeed device (speed byte 3) cannot be attached before 4.13; other speed
    // bytes above 3 are attached as SuperSpeed without this check.
    static bool refusesSuperSpeed(uint8_t speedByte, int kernelMajor, int kernelMinor)
    {
        return speedByte == 3 && !isNewLayout(kernelMajor, kernelMinor);
    }

    // The bind answer's speed byte as a USB/IP speed: 0->1, 1->2, 2->3, 3 and above->5.
    static uint32_t usbipSpeedFromByte(uint8_t speed);

    // "%u %d %u %u": port, the driver's end of the socket, local device id, speed; written
    // without a NUL. The port is written whole (the kernel reads a full number).
    static std::string attachLine(uint32_t port, int socket, uint32_t devid, uint32_t speed);
    // The detach file's text: the port in decimal.
    static std::string detachLine(int port);

    // One status file of the new layout: skip the header line; each further line is
    // "hub port status ..." with zero-padded decimal numbers. The first free port (status
    // 4) of hub "ss" when `usbipSpeed` is 5, else of hub "hs"; -1 when none.
    static int findFreePortNew(const std::string& statusText, uint32_t usbipSpeed);
    // The status file of older kernels: lines "port status ..."; the first free port, or -1.
    static int findFreePortOld(const std::string& statusText);

    // Reads status file `index` (new layout) into `text` (at most kMaxStatusRead bytes).
    // Returns 0 when read; the open's error number when it could not be opened (ENOENT:
    // the file does not exist); minus the read's error number when reading failed.
    using StatusReader = std::function<int(int index, std::string& text)>;
    struct PortSearch {
        int port = -1;
        // When port is -1: the log text and whether it is an error (else message level).
        std::string error;
        bool errorLevel = true;
    };
    // The search over status, status.1, status.2 ... until a free port of the right hub is
    // found or a file is missing. At most `maxFiles` files are tried.
    static PortSearch usbip_vhci_get_free_port_new_method(uint32_t usbipSpeed, const StatusReader& readStatus,
                                                          int maxFiles = 1024);
};
