// VhciFs: the controller's sysfs directory as a FUSE file system: "attach" and "detach"
// (0200), "nports" and "status", "status.1" ... (0444), each reporting size 4096 as sysfs
// does. Every open uses direct I/O so each read sees the current state and each write
// reaches the handler while the writer still waits in write().
//
// Threads: `mount`, `run` and `unmount` on the main thread; `run` serves requests on it,
// one at a time, until SIGINT, SIGTERM or SIGHUP (other threads block those signals).
#pragma once

#include <memory>
#include <string>

struct fuse;

namespace vhci {

class VhciController;

class VhciFs {
public:
    struct Context;

    explicit VhciFs(VhciController& controller);
    ~VhciFs();
    VhciFs(const VhciFs&) = delete;
    VhciFs& operator=(const VhciFs&) = delete;

    // Mounts on `dir`; false with a reason when that fails. Once it returns true the
    // mount is live (requests queue until `run`).
    bool mount(const std::string& dir, std::string& err);
    // Serves requests until a termination signal; false when the loop failed.
    bool run();
    // Unmounts (also done by the destructor).
    void unmount();

private:
    std::unique_ptr<Context> context_;
    ::fuse* fuse_ = nullptr;
    bool mounted_ = false;
};

}  // namespace vhci
