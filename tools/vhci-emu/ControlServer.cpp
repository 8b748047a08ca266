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
#include "VhciPort.h"

namespace vhci {

namespace {

constexpr size_t kMaxLine = 1 << 20;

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
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool fromHex(const std::string& hex, std::string& out)
{
    if (hex.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

bool writeAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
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
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        err = "control path empty or too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listenFd_ < 0 || wakeFd_ < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    unlink(path.c_str());
    // Owner-only from the first moment the name exists.
    mode_t old = umask(0077);
    int rc = bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int saved = errno;
    umask(old);
    if (rc != 0) {
        err = "bind " + path + ": " + std::strerror(saved);
        return false;
    }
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
    if (stopping_.exchange(true))
        return;
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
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
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

void ControlServer::acceptLoop()
{
    blockSignals();
    while (!stopping_.load()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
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
        reapClients();
        std::lock_guard<std::mutex> lock(mutex_);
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
    client->done.store(true);
}

void ControlServer::serveLines(Client* client)
{
    std::string buffer;
    char chunk[4096];
    for (;;) {
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!writeAll(client->fd, handle(line) + "\n"))
                return;
        }
        if (buffer.size() > kMaxLine) {
            writeAll(client->fd, "ERROR line too long\n");
            return;
        }
        ssize_t n = recv(client->fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::string ControlServer::handle(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.empty())
        return "ERROR empty request";
    const std::string& cmd = w[0];
    unsigned long port = 0;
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
        if (!parseUnsigned(w[2], status) || !parseUnsigned(w[3], ms) || ms > 600000)
            return "ERROR bad arguments";
        return controller_.waitStatus(static_cast<unsigned>(port),
                                      static_cast<unsigned>(status), static_cast<int>(ms))
                   ? "OK"
                   : "TIMEOUT";
    }
    if (cmd == "READ" && (w.size() == 2 || w.size() == 3)) {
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
        if (!fromHex(w[2], bytes))
            return "ERROR bad hex";
        if (!controller_.send(static_cast<unsigned>(port), bytes, err))
            return "ERROR " + err;
        return "OK " + std::to_string(bytes.size());
    }
    if (cmd == "USED" && w.size() == 2)
        return controller_.markUsed(static_cast<unsigned>(port)) ? "OK"
                                                                 : "ERROR port not attached";
    if (cmd == "DROP" && w.size() == 2)
        return controller_.drop(static_cast<unsigned>(port)) ? "OK" : "ERROR port not attached";
    return "ERROR unknown request";
}

}  // namespace vhci
