/*
 * Runs a scriptable fake hub on a loopback TCP port for tests. start binds the port and starts an
 * accept thread, which gives each connection a Client and a reader thread. readLoop logs every
 * frame, then passes it to a registered handler, the built-in login or ping reply, or
 * answerRequest. Settings, remembered device records, handlers and the client list sit behind
 * `mutex`. Each client's writes and the closing of its socket go through its writeMutex, and
 * logging has its own logMutex. command lets a test change settings and push frames, well-formed
 * or deliberately broken, to one client or all of them. stop shuts every socket and joins every
 * thread.
 */
#include "HubSimulator.h"

#include <lz4.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace hub {

namespace {

const uint8_t kLogin = 0, kHello = 1, kPing = 10, kPong = 11, kTimeRequest = 12, kTimeReply = 15, kDeviceInfo = 16;

// Splits a command line into words; a word may hold key="text with blanks".
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char ch : line) {
        if (ch == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (ch == ' ' || ch == '\t' || ch == '\r')) {
            if (any)
                out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += ch;
            any = true;
        }
    }
    if (any)
        out.push_back(cur);
    return out;
}

bool splitKey(const std::string& word, std::string& key, std::string& value)
{
    // Only the first '=' splits, so "payload=a=b" has key "payload" and value "a=b".
    size_t eq = word.find('=');
    if (eq == std::string::npos)
        return false;
    key = word.substr(0, eq);
    value = word.substr(eq + 1);
    return true;
}

// Only the 8-byte size prefix; the malformed command appends whatever body, if any, it wants after
// it.
std::vector<uint8_t> prefix(uint32_t compressed, uint32_t uncompressed)
{
    std::vector<uint8_t> p(8);
    put32(&p[0], compressed);
    put32(&p[4], uncompressed);
    return p;
}

}  // namespace

HubSimulator::~HubSimulator()
{
    stop();
}

bool HubSimulator::start(const Options& o, std::string& why)
{
    options = o;
    if (!options.logPath.empty()) {
        // The log is opened for appending, so runs add to one file.
        logFile = fopen(options.logPath.c_str(), "a");
        if (!logFile) {
            why = "cannot open log " + options.logPath;
            return false;
        }
    }
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets a new run bind a port that a recent run left in TIME_WAIT.
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(options.port);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listenFd, 16) != 0) {
        why = std::string("cannot listen: ") + strerror(errno);
        return false;
    }
    socklen_t len = sizeof(a);
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    // When options.port is 0, the system picks a free port, and this reads it back.
    boundPort = ntohs(a.sin_port);
    acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void HubSimulator::stop()
{
    // `quit` is set before the listening socket is shut, so acceptLoop sees it when accept fails
    // and returns.
    quit = true;
    if (listenFd >= 0) {
        shutdown(listenFd, SHUT_RDWR);
        if (acceptThread.joinable())
            acceptThread.join();
        ::close(listenFd);
        listenFd = -1;
    }
    // Clients are swapped out under `mutex` and joined after it is released, because a reader
    // locks `mutex` while dispatching and could otherwise block the join forever.
    std::vector<std::shared_ptr<Client>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        all.swap(clients);
    }
    for (auto& c : all) {
        {
            // The check and shutdown run under writeMutex because readLoop closes and clears fd
            // under the same lock, so a closed descriptor number is never shut here.
            std::lock_guard<std::mutex> w(c->writeMutex);
            if (c->fd >= 0)
                shutdown(c->fd, SHUT_RDWR);
        }
        if (c->reader.joinable())
            c->reader.join();
    }
    // The log is closed last so the readers' END lines, written before they exit, still reach the
    // file.
    std::lock_guard<std::mutex> lock(logMutex);
    if (logFile) {
        fclose(logFile);
        logFile = nullptr;
    }
}

void HubSimulator::log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    FILE* f = logFile ? logFile : stdout;
    fputs(line.c_str(), f);
    fputc('\n', f);
    // Each line is flushed at once so a test reading the log sees it immediately.
    fflush(f);
}

void HubSimulator::setHandler(uint8_t type, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    handlers[type] = std::move(handler);
}

void HubSimulator::acceptLoop()
{
    while (!quit) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR and ECONNABORTED only skip one attempt. Any other error ends the loop, which
            // is how the shutdown in stop ends it.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof(one));
        auto c = std::make_shared<Client>();
        c->fd = fd;
        std::vector<std::shared_ptr<Client>> finished;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Clients whose reader has ended are joined here, so a long run of short
            // connections does not pile up threads.
            for (auto it = clients.begin(); it != clients.end();) {
                if ((*it)->ended) {
                    finished.push_back(*it);
                    it = clients.erase(it);
                } else {
                    ++it;
                }
            }
            // The id is given under `mutex`, so ids are unique and increase with each accepted
            // connection.
            c->id = nextClientId++;
            clients.push_back(c);
        }
        memcpy(c->peerIp4, &peer.sin_addr, 4);
        char ip[64] = {};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
        log("ACCEPT client=" + std::to_string(c->id) + " peer=" + ip + ":" + std::to_string(ntohs(peer.sin_port)));
        c->reader = std::thread([this, c] { readLoop(c); });
        // Finished readers have already set `ended`, so these joins wait at most for
        // releaseDevicesOf and the thread's return. They run outside `mutex`, for the same reason
        // as in stop.
        for (auto& f : finished)
            f->reader.join();
    }
}

void HubSimulator::readLoop(std::shared_ptr<Client> c)
{
    // The scratch buffers live for the whole connection, so readFrame reuses them from frame to
    // frame.
    std::vector<uint8_t> body, plain;
    Message m;
    FrameInfo info;
    std::string why;
    while (readFrame(c->fd, m, info, body, plain, why)) {
        std::ostringstream s;
        // At most logPayloadMax payload bytes are hex-dumped, and "..." marks a cut.
        const size_t shown = std::min(m.payload.size(), options.logPayloadMax);
        s << "RX client=" << c->id << " type=" << unsigned(m.type) << " timeoutMs=" << m.timeoutMs
          << " opaque=" << hex(m.opaque, 12) << " requestId=" << m.requestId << " address=" << m.address
          << " length=" << m.payload.size() << " compressed=" << (info.compressedSize ? 1 : 0)
          << " payload=" << hex(m.payload.data(), shown) << (shown < m.payload.size() ? "..." : "");
        log(s.str());

        Handler handler;
        bool pong;
        {
            // The handler is copied under `mutex` and called after it is released, so a handler
            // can itself call sendTo or other members that take `mutex`.
            std::lock_guard<std::mutex> lock(mutex);
            auto it = handlers.find(m.type);
            if (it != handlers.end())
                handler = it->second;
            pong = answerPings;
        }
        // A registered handler for a type wins over the built-in login and ping replies. Pings get
        // a pong only while answerPings is set, and every other frame goes to answerRequest.
        if (handler)
            handler(*c, m);
        else if (m.type == kLogin)
            onLogin(*c, m);
        else if (m.type == kPing && pong) {
            Message p;
            p.type = kPong;
            sendTo(*c, p);
        } else {
            answerRequest(*c, m);
        }
    }
    // The loop ends on the first frame readFrame refuses, as well as on end of stream or a socket
    // error, and `why` says which.
    log("END client=" + std::to_string(c->id) + " why=" + why);
    {
        std::lock_guard<std::mutex> w(c->writeMutex);
        ::close(c->fd);
        c->fd = -1;
        // fd is cleared and `ended` set under writeMutex, so sendRaw and the close commands see a
        // closed client from here on, and targets stops returning it.
        c->ended = true;
    }
    releaseDevicesOf(c->id);
}

void HubSimulator::onLogin(Client& c, const Message& m)
{
    // The login's two texts: the user (bytes 0-63) and the host name (64-127).
    auto text = [&m](size_t at) {
        // Each text is bounded by 64 bytes and by what the payload holds: with a 70-byte payload,
        // the host name comes from bytes 64-69. A text stops at its first NUL.
        if (m.payload.size() <= at)
            return std::string();
        const char* p = reinterpret_cast<const char*>(m.payload.data() + at);
        return std::string(p, strnlen(p, std::min<size_t>(64, m.payload.size() - at)));
    };
    c.user = text(0);
    c.hostname = text(64);
    bool autoSend, askTime;
    std::vector<DeviceSpec> known;
    {
        std::lock_guard<std::mutex> lock(mutex);
        autoSend = autoHello;
        askTime = askTimeAfterHello;
        // The settings and remembered records are copied under `mutex`, so the sends below run
        // without it.
        known = devices;
    }
    // With autohello off, only the user and host name are recorded and nothing is sent.
    if (!autoSend)
        return;
    // The order is the hello, then each remembered record in the order it was added, then the
    // optional time request.
    sendHello(c);
    for (const DeviceSpec& d : known) {
        Message m;
        m.type = kDeviceInfo;
        m.address = d.address;
        m.payload = buildDeviceInfo(d);
        sendTo(c, m);
    }
    if (askTime) {
        Message t;
        t.type = kTimeRequest;
        sendTo(c, t);
    }
}

void HubSimulator::sendHello(Client& c)
{
    Message m;
    m.type = kHello;
    {
        std::lock_guard<std::mutex> lock(mutex);
        m.payload = buildHello(hello);
    }
    sendTo(c, m);
}

bool HubSimulator::sendRaw(Client& c, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> w(c.writeMutex);
    // writeMutex keeps frames from different threads from interleaving on one socket. A client
    // whose reader has already closed the socket gets false without a write.
    return c.fd >= 0 && writeAll(c.fd, bytes.data(), bytes.size());
}

bool HubSimulator::sendTo(Client& c, const Message& m)
{
    uint32_t limit;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // compressLimit is read under `mutex` and the lock is dropped before sendRaw takes
        // writeMutex, so the two locks are never held together.
        limit = compressLimit;
    }
    bool ok = sendRaw(c, encodeFrame(m, limit));
    log("TX client=" + std::to_string(c.id) + " type=" + std::to_string(m.type) +
        " address=" + std::to_string(m.address) + " length=" + std::to_string(m.payload.size()) +
        (ok ? "" : " failed"));
    return ok;
}

std::vector<std::shared_ptr<HubSimulator::Client>> HubSimulator::targets(int clientId)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Client>> out;
    // Id 0 selects every client still running. The shared pointers keep each Client alive after
    // `mutex` is released.
    for (auto& c : clients)
        if (!c->ended && (clientId == 0 || c->id == clientId))
            out.push_back(c);
    return out;
}

std::string HubSimulator::command(const std::string& line)
{
    try {
        return runCommand(line);
    } catch (const std::exception&) {
        // Number parsing in runCommand (stoul, stoull) throws on bad text, and every such throw
        // becomes this reply. Settings already applied before the throw stay applied.
        return "ERR bad number";
    }
}

std::string HubSimulator::runCommand(const std::string& line)
{
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "OK";
    const std::string verb = w[0];
    // "client=N" anywhere picks one client; without it a command goes to every client.
    int clientId = 0;
    std::vector<std::pair<std::string, std::string>> args;
    std::vector<std::string> plainWords;
    for (size_t i = 1; i < w.size(); ++i) {
        std::string k, v;
        if (splitKey(w[i], k, v)) {
            if (k == "client")
                clientId = std::atoi(v.c_str());
            else
                args.emplace_back(k, v);
        } else {
            plainWords.push_back(w[i]);
        }
    }
    std::string why;

    if (verb == "set") {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [k, v] : args) {
            if (k == "autohello")
                autoHello = v == "1";
            else if (k == "pong")
                answerPings = v == "1";
            else if (k == "timerequest")
                askTimeAfterHello = v == "1";
            else if (k == "compresslimit")
                compressLimit = uint32_t(std::stoul(v));
            else if (!applyHello(hello, k, v, why))
                return "ERR " + why;
        }
        return "OK";
    }
    if (verb == "pong") {  // "pong off" stops answering pings, "pong on" resumes
        std::lock_guard<std::mutex> lock(mutex);
        // A bare "pong", or any word other than "off", turns answering back on.
        answerPings = plainWords.empty() || plainWords[0] != "off";
        return "OK";
    }
    if (verb == "clients") {
        std::string ids;
        for (auto& c : targets(0))
            ids += (ids.empty() ? "" : ",") + std::to_string(c->id);
        return "OK clients=" + ids;
    }
    if (verb == "hello") {
        for (auto& c : targets(clientId))
            sendHello(*c);
        return "OK";
    }
    if (verb == "device") {
        // Each device command starts from a default spec and does not merge with a remembered
        // record for the same address.
        DeviceSpec d;
        bool remember = true, now = true;
        for (auto& [k, v] : args) {
            if (k == "remember")
                remember = v == "1";
            else if (k == "now")
                now = v == "1";
            else if (!applyDevice(d, k, v, why))
                return "ERR " + why;
        }
        if (remember) {
            std::lock_guard<std::mutex> lock(mutex);
            boundBy.erase(d.address);  // the test's record replaces what a bind set
            bool replaced = false;
            // Every remembered record with this address is replaced; otherwise the record is
            // appended. now=0 only remembers, and remember=0 only sends.
            for (auto& old : devices)
                if (old.address == d.address) {
                    old = d;
                    replaced = true;
                }
            if (!replaced)
                devices.push_back(d);
        }
        Message m;
        m.type = kDeviceInfo;
        m.address = d.address;
        m.payload = buildDeviceInfo(d);
        for (auto& c : now ? targets(clientId) : std::vector<std::shared_ptr<Client>>())
            sendTo(*c, m);
        return "OK";
    }
    if (verb == "bind") {  // bind address=N [speed= descriptors= name= password= bindstatus= unbindstatus=]
        uint32_t address = 1;
        std::vector<std::pair<std::string, std::string>> settings;
        for (auto& [k, v] : args) {
            if (k == "address")
                address = uint32_t(std::stoul(v, nullptr, 0));
            else
                settings.emplace_back(k, v);
        }
        // The bind profile lives in `model`, so forget and device records do not touch it.
        return model.configure(address, settings, why) ? "OK" : "ERR " + why;
    }
    if (verb == "forget") {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the remembered records and the bind owners are cleared; clients and bind profiles
        // stay.
        devices.clear();
        boundBy.clear();
        return "OK";
    }
    if (verb == "timerequest") {
        Message m;
        m.type = kTimeRequest;
        for (auto& c : targets(clientId))
            sendTo(*c, m);
        return "OK";
    }
    if (verb == "send") {
        Message m;
        unsigned long count = 1;
        bool counted = false;
        for (auto& [k, v] : args) {
            // Keys apply in order: payload= and zeros= replace the payload, fill= appends to it,
            // so "zeros=4 fill=2,ff" gives 00 00 00 00 ff ff. Unknown keys are ignored and opaque
            // stays zero.
            if (k == "type")
                m.type = uint8_t(std::stoul(v, nullptr, 0));
            else if (k == "address")
                m.address = uint32_t(std::stoul(v, nullptr, 0));
            else if (k == "requestid")
                m.requestId = std::stoull(v, nullptr, 0);
            else if (k == "timeout")
                m.timeoutMs = uint32_t(std::stoul(v, nullptr, 0));
            else if (k == "payload" && !parseHex(v, m.payload))
                return "ERR bad hex";
            else if (k == "zeros")
                m.payload.assign(std::stoul(v), 0);
            else if (k == "fill") {  // fill=N,HH: N more bytes of value HH
                const size_t comma = v.find(',');
                if (comma == std::string::npos)
                    return "ERR fill=N,HH";
                m.payload.insert(m.payload.end(), std::stoul(v.substr(0, comma)),
                                 uint8_t(std::stoul(v.substr(comma + 1), nullptr, 16)));
            } else if (k == "count") {
                count = std::stoul(v);
                counted = true;
            }
        }
        // One frame, written `count` times; a client that stops reading ends it early.
        uint32_t limit;
        {
            std::lock_guard<std::mutex> lock(mutex);
            limit = compressLimit;
        }
        // The frame is encoded once and reused for every write to every client.
        const std::vector<uint8_t> frame = encodeFrame(m, limit);
        unsigned long sent = 0;
        for (auto& c : targets(clientId)) {
            unsigned long i = 0;
            // For each client, writing stops at the first failed write. `sent` adds up what
            // actually went out to all clients.
            while (i < count && sendRaw(*c, frame))
                ++i;
            log("TX client=" + std::to_string(c->id) + " type=" + std::to_string(m.type) +
                " address=" + std::to_string(m.address) + " length=" + std::to_string(m.payload.size()) +
                (count > 1 ? " count=" + std::to_string(i) : std::string()) + (i == count ? "" : " failed"));
            sent += i;
        }
        return counted ? "OK sent=" + std::to_string(sent) : std::string("OK");
    }
    if (verb == "raw") {
        std::vector<uint8_t> bytes;
        // The first plain word is written as-is, with no prefix or header.
        if (plainWords.empty() || !parseHex(plainWords[0], bytes))
            return "ERR bad hex";
        for (auto& c : targets(clientId))
            sendRaw(*c, bytes);
        return "OK";
    }
    if (verb == "malformed") {
        const std::string kind = plainWords.empty() ? "" : plainWords[0];
        std::vector<uint8_t> bytes;
        Message m;
        m.type = kDeviceInfo;
        m.payload.assign(100, 0x41);
        // The reference message is 33 + 100 = 133 bytes.
        std::vector<uint8_t> raw = serialize(m);
        if (kind == "bigsize") {
            // The compressed size is just above the limit readFrame accepts, and no body follows.
            bytes = prefix(kMaxMessage + 1, 33);
        } else if (kind == "zerozero") {
            // Both sizes are 0, so the uncompressed size is below the 33-byte header.
            bytes = prefix(0, 0);
        } else if (kind == "shortbody") {  // the header claims 100 bytes, the frame holds 7
            // readFrame's length check refuses this frame because 33 + 100 > 40.
            bytes = prefix(0, 40);
            bytes.insert(bytes.end(), raw.begin(), raw.begin() + 40);
        } else if (kind == "badlz4" || kind == "shortblock") {
            std::vector<uint8_t> block(size_t(LZ4_compressBound(int(raw.size()))));
            int n = LZ4_compress_default(reinterpret_cast<char*>(raw.data()), reinterpret_cast<char*>(block.data()),
                                         int(raw.size()), int(block.size()));
            block.resize(size_t(n));
            // The first byte of the block is overwritten, so the block no longer decodes to the
            // message.
            if (kind == "badlz4")
                block[0] = 0xFF;
            // shortblock announces more bytes than the block holds
            bytes = prefix(uint32_t(block.size()), uint32_t(raw.size()) + (kind == "shortblock" ? 10 : 0));
            bytes.insert(bytes.end(), block.begin(), block.end());
        } else {
            return "ERR malformed kinds: bigsize zerozero shortbody badlz4 shortblock";
        }
        for (auto& c : targets(clientId))
            sendRaw(*c, bytes);
        log("MALFORMED kind=" + kind);
        return "OK";
    }
    if (verb == "close" || verb == "reset") {
        for (auto& c : targets(clientId)) {
            std::lock_guard<std::mutex> wl(c->writeMutex);
            if (c->fd < 0)
                continue;
            if (verb == "reset") {
                // Linger 0: the reader's close sends RST instead of FIN.
                linger l{1, 0};
                setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                // Only the read side is shut: the reader's recv returns 0, and its close then
                // sends RST, with no FIN sent first.
                shutdown(c->fd, SHUT_RD);
            } else {
                // Shutting both directions gives the reader end of stream, after which readLoop
                // closes the socket.
                shutdown(c->fd, SHUT_RDWR);
            }
        }
        return "OK";
    }
    if (verb == "quit") {
        // Only the flag is set; acceptLoop checks it when accept returns, and no socket is closed
        // here.
        quit = true;
        return "OK";
    }
    std::string reply;
    // Commands not known here go to commandExtension with all the words, and it fills the reply
    // when it handles one.
    if (commandExtension && commandExtension(w, reply))
        return reply;
    return "ERR unknown command " + verb;
}

}  // namespace hub
