/*
 * A Unix-socket control channel drives a VhciController with one text request per line and one
 * reply line each. start() binds the socket with owner-only permissions and runs an accept thread
 * that polls the listening socket and an eventfd. Peers running as root or as this process's
 * effective uid each get their own thread, which splits input into lines and passes them to
 * handle(). Port-level requests go straight to the controller; device-level ones pass to
 * handleHost(), which works on the port's UsbHost. stop() wakes the accept thread, shuts down and
 * joins every client, then closes the sockets and removes the socket name; clients_ is shared
 * under mutex_, and finished clients are joined when the next connection arrives.
 */
#include "ControlServer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "VhciController.h"
#include "UsbHost.h"
#include "UsbipWire.h"
#include "VhciPort.h"

namespace vhci {

namespace {

// Caps a buffered request line at 1 MiB. READ limits itself to half of this because hex doubles
// the byte count, so its reply stays within the cap.
constexpr size_t kMaxLine = 1 << 20;

// Accepts only 1 to 10 decimal digits, with no sign or spaces; range checks are left to the
// callers, so for example "4294967296" passes here and parseNumber rejects it.
bool parseUnsigned(const std::string& s, unsigned long& out)
{
    if (s.empty() || s.size() > 10)
        return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    return true;
}

std::string toHex(const std::string& bytes)
{
    return vhci::toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Decimal, or hexadecimal after "0x"; at most 32 bits.
bool parseNumber(const std::string& s, unsigned long& out)
{
    // More than 10 characters would mean more than 8 hex digits, so the length check alone keeps
    // the value within 32 bits. A bare "0x" is not taken as hex and then fails the decimal parse.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        if (s.size() > 10)
            return false;
        unsigned long v = 0;
        for (size_t i = 2; i < s.size(); ++i) {
            char c = s[i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return false;
            v = v * 16 + unsigned(d);
        }
        out = v;
        return true;
    }
    return parseUnsigned(s, out) && out <= 0xffffffffUL;
}

// At most 19 digits, so the value is below 10^19 and cannot overflow 64 bits, whose maximum is
// about 1.8 * 10^19.
bool parse64(const std::string& s, uint64_t& out)
{
    if (s.empty() || s.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    out = v;
    return true;
}

// Splits "key=value" options off the end of a request.
bool takeOptions(std::vector<std::string>& w, size_t firstOptional,
                 std::vector<std::pair<std::string, std::string>>& opts)
{
    // Only trailing words containing '=' are taken, and never the first firstOptional words.
    // Inserting at the front keeps the options in request order. The split is at the first '=', so
    // "a=b=c" gives key a and value b=c; a word with '=' before a plain word stays in w.
    while (w.size() > firstOptional && w.back().find('=') != std::string::npos) {
        const std::string& word = w.back();
        size_t eq = word.find('=');
        opts.insert(opts.begin(), {word.substr(0, eq), word.substr(eq + 1)});
        w.pop_back();
    }
    return true;
}

bool parseDirection(const std::string& s, bool& in)
{
    if (s == "in" || s == "IN")
        in = true;
    else if (s == "out" || s == "OUT")
        in = false;
    else
        return false;
    return true;
}

std::string describe(const Completion& c)
{
    std::ostringstream o;
    // Iso results add each packet as actual:status, comma-separated, for example
    // "iso=192:0,0:-18"; the data is always last, as hex.
    o << "OK seq=" << c.seqnum << " status=" << c.status << " actual=" << c.actualLength;
    if (c.unlinked)
        o << " unlinked=1";
    if (!c.iso.empty()) {
        o << " start=" << c.startFrame << " errors=" << c.errorCount << " iso=";
        for (size_t i = 0; i < c.iso.size(); ++i)
            o << (i ? "," : "") << c.iso[i].actualLength << ":" << c.iso[i].status;
    }
    o << " latencyus=" << c.latencyUs << " data=" << toHex(c.data);
    return o.str();
}

const char* phaseName(DeviceState::Phase p)
{
    // Failed and any value outside the enum both report "failed".
    switch (p) {
    case DeviceState::Enumerating:
        return "enumerating";
    case DeviceState::Ready:
        return "ready";
    case DeviceState::Failed:
        break;
    }
    return "failed";
}

bool writeAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away give an error instead of raising SIGPIPE.
        // Short sends continue from where they stopped, and EINTR is retried.
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ControlServer::ControlServer(VhciController& controller) : controller_(controller) {}

ControlServer::~ControlServer()
{
    stop();
}

bool ControlServer::start(const std::string& path, std::string& err)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name and its terminating NUL must fit in sun_path, which the memcpy of size() + 1 relies
    // on.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        err = "control path empty or too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Descriptors opened before a failure are left set; stop(), also run by the destructor, closes
    // any that are non-negative.
    if (listenFd_ < 0 || wakeFd_ < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Removes a stale socket name left by an earlier run, which would otherwise make bind fail.
    unlink(path.c_str());
    // Owner-only from the first moment the name exists.
    mode_t old = umask(0077);
    int rc = bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // errno is captured straight after bind so the message reports bind's own error.
    int saved = errno;
    umask(old);
    if (rc != 0) {
        err = "bind " + path + ": " + std::strerror(saved);
        return false;
    }
    // path_ is set only once bind has created the name, so stop() unlinks only a name this server
    // made.
    path_ = path;
    if (listen(listenFd_, 16) != 0) {
        err = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    acceptThread_ = std::thread(&ControlServer::acceptLoop, this);
    return true;
}

void ControlServer::stop()
{
    // exchange makes stop() run once, whether called directly, from the destructor, or both.
    if (stopping_.exchange(true))
        return;
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        // A write to the eventfd makes the accept thread's poll return so it can exit; its result
        // is not needed.
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
    // Joining the accept thread first means no client can be added while the list is being taken.
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::list<Client> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Client& c : clients_)
            shutdown(c.fd, SHUT_RDWR);
        clients.swap(clients_);
    }
    for (Client& c : clients) {
        if (c.thread.joinable())
            c.thread.join();
        close(c.fd);
    }
    if (listenFd_ >= 0)
        close(listenFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    if (!path_.empty())
        unlink(path_.c_str());
}

bool ControlServer::peerAllowed(int fd) const
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the connecting process's credentials. If they cannot be read the peer is
    // refused; otherwise only uid 0 or this process's effective uid is let in.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

void ControlServer::acceptLoop()
{
    blockSignals();
    while (!stopping_.load()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // A readable wake descriptor ends the loop whatever the listening socket shows, and any
        // poll error other than EINTR ends it too. A failed accept is skipped so the loop keeps
        // serving.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (!peerAllowed(fd)) {
            close(fd);
            continue;
        }
        // Finished clients are only joined here, just before a new one is added, or in stop().
        reapClients();
        std::lock_guard<std::mutex> lock(mutex_);
        // clients_ is a std::list, so the Client pointer handed to the thread stays valid while
        // other entries are added or spliced away. The entry is filled and its thread started
        // under the lock, so reapClients never sees it half built.
        clients_.emplace_back();
        Client* c = &clients_.back();
        c->fd = fd;
        c->thread = std::thread(&ControlServer::serve, this, c);
    }
}

void ControlServer::reapClients()
{
    std::list<Client> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // splice moves finished nodes without copying them, so their addresses stay as their
        // threads knew them. The joins and closes happen outside the lock.
        for (auto it = clients_.begin(); it != clients_.end();) {
            auto next = std::next(it);
            if (it->done.load())
                ended.splice(ended.end(), clients_, it);
            it = next;
        }
    }
    for (Client& c : ended) {
        c.thread.join();
        close(c.fd);
    }
}

void ControlServer::serve(Client* client)
{
    blockSignals();
    serveLines(client);
    // done is set however serveLines ended, and that flag is what lets reapClients join the thread
    // and close its socket.
    client->done.store(true);
}

void ControlServer::serveLines(Client* client)
{
    std::string buffer;
    char chunk[4096];
    for (;;) {
        size_t nl;
        // Every complete line already buffered is answered before more is read, and a trailing
        // '\r' is dropped. For example, receiving "PING\r\nPOR" answers "OK" and keeps "POR" for
        // the next read.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!writeAll(client->fd, handle(line) + "\n"))
                return;
        }
        // Only a partial line with no newline can remain here, so this catches a line that grows
        // past kMaxLine.
        if (buffer.size() > kMaxLine) {
            writeAll(client->fd, "ERROR line too long\n");
            return;
        }
        ssize_t n = recv(client->fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream, a receive error or a failed reply ends the session.
        if (n <= 0)
            return;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::string ControlServer::handle(const std::string& line)
{
    // Words are split on whitespace. PATTERN, FAULTS and CLEARFAULTS are handled before any port
    // check.
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.empty())
        return "ERROR empty request";
    const std::string cmd = w[0];
    unsigned long port = 0;
    // The bulk streams' bytes: a ramp LZ4 shrinks, or noise it cannot.
    if (cmd == "PATTERN" && w.size() == 2 && (w[1] == "ramp" || w[1] == "noise")) {
        setNoisePattern(w[1] == "noise");
        return "OK";
    }
    if (cmd == "FAULTS" && w.size() <= 2) {
        // With no port word, -1 is passed to the controller. The reply is "OK", the count, then
        // each fault after " | ".
        long which = -1;
        if (w.size() == 2) {
            if (!parseUnsigned(w[1], port))
                return "ERROR bad port";
            which = long(port);
        }
        std::vector<std::string> all = controller_.faults(int(which));
        std::string out = "OK " + std::to_string(all.size());
        for (const std::string& f : all)
            out += " | " + f;
        return out;
    }
    if (cmd == "CLEARFAULTS" && w.size() == 1) {
        controller_.clearFaults();
        return "OK";
    }
    // Every request except PING and PORTS needs a valid port in w[1] below portCount(), unknown
    // requests included, so those get "ERROR bad port" first. A PING or PORTS with extra words
    // falls through to handleHost with port 0 and gets "ERROR unknown request".
    bool needsPort = cmd != "PING" && cmd != "PORTS";
    if (needsPort && (w.size() < 2 || !parseUnsigned(w[1], port) ||
                      port >= controller_.portCount()))
        return "ERROR bad port";

    if (cmd == "PING" && w.size() == 1)
        return "OK";
    if (cmd == "PORTS" && w.size() == 1) {
        std::string out = "OK";
        for (const PortInfo& p : controller_.infoAll())
            out += " " + std::to_string(p.port) + ":" + std::to_string(p.status);
        return out;
    }
    if (cmd == "PORT" && w.size() == 2) {
        PortInfo p;
        controller_.info(static_cast<unsigned>(port), p);
        std::ostringstream o;
        o << "OK port=" << p.port << " hub=" << (p.superSpeed ? "ss" : "hs")
          << " sta=" << p.status << " spd=" << p.speed << " devid=" << p.devid
          << " sockfd=" << p.sockfd << " rx=" << p.rxPending << " rxtotal=" << p.rxTotal
          << " txtotal=" << p.txTotal;
        return o.str();
    }
    if (cmd == "WAIT" && w.size() == 4) {
        unsigned long status, ms;
        // The wait is capped at 600000 ms, ten minutes.
        if (!parseUnsigned(w[2], status) || !parseUnsigned(w[3], ms) || ms > 600000)
            return "ERROR bad arguments";
        return controller_.waitStatus(static_cast<unsigned>(port),
                                      static_cast<unsigned>(status), static_cast<int>(ms))
                   ? "OK"
                   : "TIMEOUT";
    }
    if (cmd == "READ" && (w.size() == 2 || w.size() == 3)) {
        // The byte limit defaults to, and may not exceed, kMaxLine / 2. An empty result is a bare
        // "OK".
        unsigned long max = kMaxLine / 2;
        if (w.size() == 3 && (!parseUnsigned(w[2], max) || max > kMaxLine / 2))
            return "ERROR bad arguments";
        std::string bytes, err;
        if (!controller_.takeReceived(static_cast<unsigned>(port), max, bytes, err))
            return "ERROR " + err;
        return bytes.empty() ? "OK" : "OK " + toHex(bytes);
    }
    if (cmd == "SEND" && w.size() == 3) {
        std::string bytes, err;
        if (!vhci::fromHex(w[2], bytes))
            return "ERROR bad hex";
        if (!controller_.send(static_cast<unsigned>(port), bytes, err))
            return "ERROR " + err;
        // The reply gives the number of decoded bytes passed to the controller.
        return "OK " + std::to_string(bytes.size());
    }
    if (cmd == "USED" && w.size() == 2)
        return controller_.markUsed(static_cast<unsigned>(port)) ? "OK"
                                                                 : "ERROR port not attached";
    if (cmd == "DROP" && w.size() == 2)
        return controller_.drop(static_cast<unsigned>(port)) ? "OK" : "ERROR port not attached";
    // w is handed over whole; handleHost trims its options from a copy.
    return handleHost(w, static_cast<unsigned>(port));
}

std::string ControlServer::handleHost(std::vector<std::string> w, unsigned port)
{
    const std::string cmd = w[0];
    std::vector<std::pair<std::string, std::string>> opts;
    takeOptions(w, 2, opts);
    std::string err;
    std::shared_ptr<VhciPort> p = controller_.hostPort(port, err);
    static const char* const kHostCommands[] = {"DEVICE", "ENUMWAIT", "CTRL",  "SUBMIT", "ISO",
                                                "UNLINK", "RESULT",   "INFLIGHT", "BULK"};
    bool known = false;
    for (const char* c : kHostCommands)
        known = known || cmd == c;
    // The command name is checked before the port's host, so an unknown command is reported as
    // such whatever state the port is in.
    if (!known)
        return "ERROR unknown request";
    if (!p)
        return "ERROR " + err;
    UsbHost& usb = *p->usb();

    Transfer t;
    // The default wait is 5000 ms. Any option with an unknown key, or a value that does not parse
    // or is out of range, fails the whole request and names the key. flagsGiven records that flags
    // were set explicitly, even to 0.
    int timeoutMs = 5000;
    uint64_t pos = 0;
    bool havePos = false;
    for (auto& [k, v] : opts) {
        unsigned long n;
        if (k == "flags" && parseNumber(v, n)) {
            t.flags = uint32_t(n);
            t.flagsGiven = true;
        } else if (k == "interval" && parseNumber(v, n)) {
            t.interval = int32_t(n);
        } else if (k == "ms" && parseNumber(v, n) && n <= 600000) {
            timeoutMs = int(n);
        } else if (k == "pos" && parse64(v, pos)) {
            havePos = true;
        } else {
            return "ERROR bad option " + k;
        }
    }

    if (cmd == "DEVICE" && w.size() == 2) {
        DeviceState d = usb.device();
        // The reply gives the phase, the configuration value and each descriptor as hex.
        // Configurations and strings are comma-separated, and why is added only when set.
        std::string out = std::string("OK phase=") + phaseName(d.phase) +
                          " config=" + std::to_string(d.configurationValue) +
                          " desc=" + toHex(d.deviceDescriptor) + " configs=";
        for (size_t i = 0; i < d.configurations.size(); ++i)
            out += (i ? "," : "") + toHex(d.configurations[i]);
        out += " strings=";
        for (size_t i = 0; i < d.strings.size(); ++i)
            out += (i ? "," : "") + toHex(d.strings[i]);
        if (!d.why.empty())
            out += " why=" + d.why;
        return out;
    }
    if (cmd == "ENUMWAIT" && w.size() == 2) {
        if (!usb.waitEnumerated(timeoutMs))
            return "TIMEOUT";
        DeviceState d = usb.device();
        return std::string("OK phase=") + phaseName(d.phase) +
               (d.why.empty() ? "" : " why=" + d.why);
    }
    // Direction comes from bit 0x80 of the setup's first byte and length from the little-endian
    // bytes 6 and 7. For example, setup 8006000100001200 is an IN of 0x12 = 18 bytes. An OUT with
    // no data word sends that many zero bytes, and a data word given for an IN is ignored.
    if (cmd == "CTRL" && (w.size() == 3 || w.size() == 4)) {
        std::string setup;
        if (!fromHex(w[2], setup) || setup.size() != 8)
            return "ERROR setup must be 8 bytes of hex";
        std::memcpy(t.setup, setup.data(), 8);
        t.in = (t.setup[0] & 0x80) != 0;
        t.length = uint32_t(t.setup[6] | t.setup[7] << 8);
        if (!t.in) {
            if (w.size() == 4 && !fromHex(w[3], t.out))
                return "ERROR bad hex";
            if (w.size() == 3)
                t.out.assign(t.length, '\0');
        }
        uint32_t seq = usb.submit(t, err);
        // submit returns 0 on failure, with the reason in err.
        return seq ? "OK " + std::to_string(seq) : "ERROR " + err;
    }
    if ((cmd == "SUBMIT" && (w.size() == 5 || w.size() == 6)) ||
        (cmd == "ISO" && (w.size() == 5 || w.size() == 6))) {
        unsigned long ep;
        // Endpoint 0 is refused here because control transfers go through CTRL; 1 to 15 are
        // accepted.
        if (!parseNumber(w[2], ep) || ep == 0 || ep > 15)
            return "ERROR bad endpoint";
        if (!parseDirection(w[3], t.in))
            return "ERROR direction must be in or out";
        t.ep = uint8_t(ep);
        if (cmd == "SUBMIT") {
            unsigned long len;
            if (!parseNumber(w[4], len))
                return "ERROR bad length";
            t.length = uint32_t(len);
        } else {
            // ISO takes comma-separated packet lengths, each at most 0xffff, and the transfer
            // length is their sum. For example "192,192,0" makes three packets of 384 bytes in
            // all, and an empty list is refused.
            std::istringstream lens(w[4]);
            uint64_t sum = 0;
            for (std::string item; std::getline(lens, item, ',');) {
                unsigned long len;
                if (!parseNumber(item, len) || len > 0xffff)
                    return "ERROR bad packet length";
                t.isoLengths.push_back(uint32_t(len));
                sum += len;
            }
            if (t.isoLengths.empty())
                return "ERROR no packets";
            t.length = uint32_t(sum);
        }
        // As with CTRL, an OUT without a data word sends zeros of the full length.
        if (!t.in) {
            if (w.size() == 6 && !fromHex(w[5], t.out))
                return "ERROR bad hex";
            if (w.size() == 5)
                t.out.assign(t.length, '\0');
        }
        uint32_t seq = usb.submit(t, err);
        return seq ? "OK " + std::to_string(seq) : "ERROR " + err;
    }
    if (cmd == "UNLINK" && w.size() == 3) {
        unsigned long seq;
        if (!parseNumber(w[2], seq))
            return "ERROR bad seqnum";
        // The reply is the sequence number unlink returns, not the one that was asked for.
        uint32_t own = usb.unlink(uint32_t(seq), err);
        return own ? "OK " + std::to_string(own) : "ERROR " + err;
    }
    if (cmd == "RESULT" && w.size() == 3) {
        unsigned long seq;
        if (!parseNumber(w[2], seq))
            return "ERROR bad seqnum";
        Completion c;
        if (!usb.wait(uint32_t(seq), timeoutMs, c, err))
            return err == "timeout" ? "TIMEOUT" : "ERROR " + err;
        return describe(c);
    }
    if (cmd == "INFLIGHT" && w.size() == 2)
        return "OK " + std::to_string(usb.inFlight());
    if (cmd == "BULK" && w.size() == 7) {
        unsigned long ep, size, depth;
        uint64_t total;
        bool in;
        if (!parseNumber(w[2], ep) || !parseDirection(w[3], in) || !parse64(w[4], total) ||
            !parseNumber(w[5], size) || !parseNumber(w[6], depth))
            return "ERROR bad arguments";
        // Stream positions are kept per endpoint and direction: IN uses ep | 0x80, so endpoint 2
        // IN is key 0x82 and OUT is key 2. A pos option replaces the stored position for this run.
        unsigned key = unsigned(ep) | (in ? 0x80u : 0u);
        if (!havePos)
            pos = p->streamPosition(key);
        StreamStats st;
        bool ok = usb.stream(uint8_t(ep), in, total, uint32_t(size), unsigned(depth), pos,
                             timeoutMs, st, err);
        // The position is stored back whether or not the stream succeeded.
        p->setStreamPosition(key, pos);
        std::ostringstream o;
        // Throughput is bytes / seconds / 10^6, so 50,000,000 bytes in 2 s gives 25; a zero
        // duration reports 0 instead of dividing. A failed stream still reports the figures it
        // gathered.
        double mbps = st.seconds > 0 ? double(st.bytes) / st.seconds / 1e6 : 0;
        o << "bytes=" << st.bytes << " transfers=" << st.transfers << " seconds=" << st.seconds
          << " mbps=" << mbps << " p50us=" << st.p50Us << " p99us=" << st.p99Us
          << " pos=" << pos;
        return ok ? "OK " + o.str() : "ERROR " + err + " (" + o.str() + ")";
    }
    // A known command reaches here only with the wrong number of words.
    return "ERROR bad arguments";
}

}  // namespace vhci
