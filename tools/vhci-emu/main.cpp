// vhci-emu: a user-space stand-in for the kernel's USB/IP virtual host controller. It
// mounts the controller's sysfs directory as a FUSE file system (inside a private mount
// namespace; see tools/testbed/bed) and takes attached sockets the way the kernel does.
//
//   vhci-emu --mount DIR [--control PATH] [--ports N] [--controllers N]
//            [--kernel-hub-choice] [--no-thread-pidfd] [--usb-host [--no-enumerate]]
//            [--ready-fd FD] [--verbose]
//
// Once the mount is live it writes "ready\n" to FD (if given) and closes it. It ends on
// SIGINT, SIGTERM or SIGHUP, detaching every port.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ControlServer.h"
#include "VhciController.h"
#include "VhciFs.h"
#include "VhciPort.h"

namespace {

// Prints the help text. The help option sends it to stdout and exits 0. A bad or missing argument
// sends it to stderr and exits 2.
void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: vhci-emu --mount DIR [--control PATH] [--ports N] [--controllers N]\n"
                 "                [--kernel-hub-choice] [--no-thread-pidfd] [--ready-fd FD]\n"
                 "                [--verbose]\n"
                 "  --ports N            ports per hub half (hs and ss each), default 8\n"
                 "  --controllers N      controllers (status, status.1, ...), default 1\n"
                 "  --kernel-hub-choice  take the port of the hub half the speed selects, as\n"
                 "                       the kernel does, instead of refusing a mismatch\n"
                 "  --no-thread-pidfd    find the writer through its thread group, as on\n"
                 "                       kernels before 6.9\n"
                 "  --usb-host           play the kernel's USB host on every attached socket\n"
                 "                       (enumerate, then carry the control socket's transfers)\n"
                 "  --no-enumerate       with --usb-host: leave enumeration to the control socket\n"
                 "  --ready-fd FD        write \"ready\\n\" to FD once mounted\n");
}

// Stores the value in out only when the whole string is one decimal number within [lo, hi], so on
// failure the caller keeps its default. Example: "8" with [1, 64] gives 8, while "8x", "", "0" and
// "65" all fail.
bool parseCount(const char* s, unsigned long lo, unsigned long hi, unsigned long& out)
{
    char* end = nullptr;
    // strtoul sets errno only on overflow, so errno is cleared first to tell a fresh range error
    // from a stale value.
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    // Rejects overflow, trailing characters (*end not zero), an empty string (end == s) and any
    // value outside the range.
    if (errno || !end || *end || end == s || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mountDir, controlPath;
    // The ports and controllers defaults match the usage text. readyFd counts only when
    // haveReadyFd is set, because 0 is itself a valid descriptor.
    unsigned long ports = 8, controllers = 1, readyFd = 0;
    // strictHub stays true unless --kernel-hub-choice is given, so by default a speed and hub
    // mismatch is refused.
    bool haveReadyFd = false, strictHub = true, verbose = false, threadPidfd = true;
    bool usbHost = false, enumerate = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A valued option needs a following argument that also passes parseCount. Otherwise the
        // branch is skipped and the option falls through to the bad-argument case. Example:
        // "--ports 0" fails the range [1, 64] and exits with "bad argument --ports".
        bool hasValue = i + 1 < argc;
        if (a == "--mount" && hasValue)
            mountDir = argv[++i];
        else if (a == "--control" && hasValue)
            controlPath = argv[++i];
        else if (a == "--ports" && hasValue && parseCount(argv[i + 1], 1, 64, ports))
            ++i;
        else if (a == "--controllers" && hasValue &&
                 parseCount(argv[i + 1], 1, 128, controllers))
            ++i;
        else if (a == "--ready-fd" && hasValue && parseCount(argv[i + 1], 0, 1 << 20, readyFd)) {
            // The index is advanced past the value only after it parsed.
            haveReadyFd = true;
            ++i;
        } else if (a == "--kernel-hub-choice")
            strictHub = false;
        else if (a == "--no-thread-pidfd")
            threadPidfd = false;
        else if (a == "--usb-host")
            usbHost = true;
        else if (a == "--no-enumerate")
            enumerate = false;
        else if (a == "--verbose" || a == "-v")
            verbose = true;
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "vhci-emu: bad argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // --mount is the only required option.
    if (mountDir.empty()) {
        usage(stderr);
        return 2;
    }
    // With SIGPIPE ignored, writing to a peer that has gone makes the call fail with EPIPE instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The narrowing casts cannot lose anything, since parseCount capped ports at 64 and
    // controllers at 128. The control server and the file system are both built on this
    // controller, so it is created first.
    vhci::VhciController controller(static_cast<unsigned>(ports),
                                    static_cast<unsigned>(controllers), strictHub, verbose,
                                    threadPidfd, usbHost, enumerate);
    vhci::ControlServer control(controller);
    std::string err;
    // The control socket is optional. It is started before mounting, so a failure exits before
    // anything is mounted.
    if (!controlPath.empty() && !control.start(controlPath, err)) {
        std::fprintf(stderr, "vhci-emu: control socket: %s\n", err.c_str());
        return 1;
    }
    vhci::VhciFs fs(controller);
    if (!fs.mount(mountDir, err)) {
        std::fprintf(stderr, "vhci-emu: %s\n", err.c_str());
        return 1;
    }
    // The ready line is sent only after mount succeeded, so whoever reads the descriptor can rely
    // on the mount being live. A short or failed write is ignored, and the descriptor is closed
    // either way.
    if (haveReadyFd) {
        int fd = static_cast<int>(readyFd);
        ssize_t n = write(fd, "ready\n", 6);
        (void)n;
        close(fd);
    }
    // run blocks until the file system loop ends, and its result alone picks the exit code.
    // Teardown then runs in the reverse order of setup: unmount, stop the control server, then
    // shut down the controller.
    bool ok = fs.run();
    fs.unmount();
    control.stop();
    controller.shutdown();
    return ok ? 0 : 1;
}
