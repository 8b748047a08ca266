// ControlServer: the test's window into the stand-in, a unix stream socket at a path
// given on the command line (mode 0600; only peers with our uid or root are served).
//
// Protocol: one request line (ending in "\n", at most 1 MiB) gets one reply line.
// Replies start with "OK" (then fields), "TIMEOUT" or "ERROR <reason>". Port numbers are
// the kernel's (as in the status files), statuses its numbers (4 free, 5 attached, 6 in
// use), bytes travel as lower-case hex.
//   PING                  -> OK
//   PORTS                 -> OK <port>:<sta> <port>:<sta> ...      every port, in order
//   PORT <n>              -> OK port=<n> hub=<hs|ss> sta=<s> spd=<s> devid=<d> sockfd=<f>
//                               rx=<bytes unread> rxtotal=<bytes> txtotal=<bytes>
//   WAIT <n> <sta> <ms>   -> OK | TIMEOUT    waits until port <n> has status <sta>
//   READ <n> [<max>]      -> OK <hex>        takes what the device side sent so far
//   SEND <n> <hex>        -> OK <count>      writes bytes to the device side
//   USED <n>              -> OK              attached -> in use (the device got its address)
//   DROP <n>              -> OK              the host side closes the port's socket
//   FAULTS [<n>]          -> OK <count>[ | port <n>: <what>]...   what the USB hosts caught
//   CLEARFAULTS           -> OK
//   PATTERN ramp|noise    -> OK         the bulk streams' bytes (noise: LZ4 cannot shrink them)
// In USB host mode (--usb-host) each attached port also takes these; SUBMIT, CTRL and
// ISO return at once with the request's seqnum, so any number can be in flight:
//   DEVICE <n>            -> OK phase=<enumerating|ready|failed> config=<v> desc=<hex>
//                               configs=<hex>,... strings=<hex>,... [why=<text>]
//   ENUMWAIT <n> [ms=T]   -> OK phase=... | TIMEOUT
//   CTRL <n> <setup hex> [<out hex>]                  -> OK <seq>   (length from wLength)
//   SUBMIT <n> <ep> <in|out> <len> [<out hex>]        -> OK <seq>   bulk or interrupt
//   ISO <n> <ep> <in|out> <len>,<len>,... [<out hex>] -> OK <seq>
//       options for the three: flags=<transfer_flags> interval=<n>; OUT data defaults
//       to zeros
//   UNLINK <n> <seq>      -> OK <seq of the unlink>
//   RESULT <n> <seq> [ms=T] -> OK seq= status= actual= [unlinked=1] [start= errors=
//                               iso=<actual>:<status>,...] latencyus= data=<hex>
//                            | TIMEOUT | ERROR unknown seqnum
//   INFLIGHT <n>          -> OK <count>
//   BULK <n> <ep> <in|out> <total> <size> <depth> [ms=T] [pos=P]
//                         -> OK bytes= transfers= seconds= mbps= p50us= p99us= pos=
//       streams the pattern (OUT) or verifies it (IN) from the endpoint's stream
//       position (or P), `depth` transfers of `size` bytes in flight.
//
// Threads: `start` and `stop` on the main thread; one accept thread; one thread per
// connected client. `mutex_` guards `clients_`.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vhci {

class VhciController;

class ControlServer {
public:
    explicit ControlServer(VhciController& controller);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool start(const std::string& path, std::string& err);
    void stop();

    // Answers one request line (without its newline).
    std::string handle(const std::string& line);

private:
    std::string handleHost(std::vector<std::string> words, unsigned port);
    struct Client {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void reapClients();
    void serve(Client* client);
    void serveLines(Client* client);
    bool peerAllowed(int fd) const;

    VhciController& controller_;
    std::string path_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<Client> clients_;
};

}  // namespace vhci
