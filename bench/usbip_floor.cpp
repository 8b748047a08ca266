// usbip_floor: the benchmark's floor. It attaches one simulated loopback device at the
// vhci_hcd controller the way the client does (a socket handed over through "attach"),
// and moves the same USB/IP traffic along the same kind of hops, with nothing but the
// work the data needs:
//
//   controller --unix--> pump --TCP loopback--> device end (USB/IP codec + simulated device)
//
// The pump copies bytes between the attached socket and a TCP connection without looking
// at them (one thread per direction). The device end decodes USB/IP with the client's own
// pure codecs (the same request translation and reply building the client does) and
// hands each request to the hub simulator's device model in-process, so the device's
// work is identical on both roads. What the floor leaves out is exactly what the client
// adds: its queues and threads, the server protocol with its framing and compression,
// and the server's own network handling.
//
//   usbip_floor [--speed high|super] [--address N]
// Prints "PORT <n>" once attached, runs until standard input closes, then detaches.
#include "LoopbackDevice.h"
#include "SimDevice.h"

#include "connection/MessageHeader.h"
#include "driver/UsbDescriptorWalker.h"
#include "driver/UsbipCodec.h"
#include "driver/UsbipReplyBuilder.h"
#include "driver/UsbipSubmitTranslator.h"
#include "driver/VhciSysfs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

bool readAll(int fd, uint8_t* p, size_t n)
{
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeIov(int fd, std::vector<struct iovec> iov)
{
    size_t first = 0;
    while (first < iov.size()) {
        struct msghdr mh = {};
        mh.msg_iov = iov.data() + first;
        mh.msg_iovlen = iov.size() - first;
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        size_t left = size_t(n);
        while (first < iov.size() && left >= iov[first].iov_len)
            left -= iov[first++].iov_len;
        if (left) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

// Copies bytes from `from` to `to` until either side ends.
void pump(int from, int to)
{
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
        ssize_t n = recv(from, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !writeIov(to, {{buf.data(), size_t(n)}}))
            break;
    }
    shutdown(to, SHUT_WR);
}

struct Pending {
    UsbipHeader header;
    std::vector<uint8_t> iso;
};

// The device end: one USB/IP stream in, the device model behind it.
class DeviceEnd {
public:
    DeviceEnd(int fd, hub::SimDevice& dev) : fd_(fd), dev_(dev) {}

    void run()
    {
        uint8_t raw[UsbipCodec::kHeaderSize];
        std::vector<uint8_t> out, iso;
        while (readAll(fd_, raw, sizeof raw)) {
            UsbipHeader h;
            UsbipCodec::decodeHeader(raw, sizeof raw, h);
            if (h.command == USBIP_CMD_UNLINK) {
                // The benchmark does not unlink; answer as "already done".
                uint8_t ret[UsbipCodec::kHeaderSize];
                UsbipCodec::encodeRetUnlink(h, h.direction, h.ep, 0, ret);
                std::lock_guard<std::mutex> w(writeMutex_);
                writeIov(fd_, {{ret, sizeof ret}});
                continue;
            }
            if (h.command != USBIP_CMD_SUBMIT || !UsbipCodec::checkCmdSubmit(h).empty())
                break;
            out.resize(UsbipCodec::submitOutDataSize(h));
            iso.resize(UsbipCodec::submitIsoDescriptorsSize(h));
            if ((!out.empty() && !readAll(fd_, out.data(), out.size())) ||
                (!iso.empty() && !readAll(fd_, iso.data(), iso.size())))
                break;
            submit(h, out, iso);
        }
        shutdown(fd_, SHUT_RDWR);
    }

private:
    void submit(const UsbipHeader& h, const std::vector<uint8_t>& out, const std::vector<uint8_t>& iso)
    {
        int type = USB_ENDPOINT_UNKNOWN;
        if (h.ep != 0) {
            const uint8_t ep = UsbipCodec::endpointAddress(h);
            auto it = types_.find(ep);
            if (it == types_.end()) {
                const auto& block = dev_.descriptorBlock();
                type = UsbDescriptorWalker::endpointType(block.data(), block.size(), 1, ep);
                types_[ep] = type;
            } else {
                type = it->second;
            }
        }
        SubmitTranslation t = UsbipSubmitTranslator::translateCmdSubmitToQuillfathom(
            h, out.empty() ? nullptr : out.data(), out.size(), iso.empty() ? nullptr : iso.data(), iso.size(),
            dev_.address(), type);
        if (t.outcome != SubmitTranslation::Outcome::Message) {
            UsbipReply r = UsbipReplyBuilder::buildStatusReply(h, iso.data(), iso.size(),
                                                                t.outcome == SubmitTranslation::Outcome::SetAddress ? 0 : -EPIPE);
            std::lock_guard<std::mutex> w(writeMutex_);
            writeReply(r);
            return;
        }
        const uint8_t* m = t.message.get();
        hub::Message msg;
        msg.type = MessageHeader::type(m);
        msg.timeoutMs = hub::get32(m + 1);
        memcpy(msg.opaque, m + 5, sizeof msg.opaque);
        msg.requestId = MessageHeader::requestId(m);
        msg.address = MessageHeader::address(m);
        const uint8_t* payload = m + MESSAGE_HEADER_SIZE;
        msg.payload.assign(payload, payload + (MessageHeader::totalSize(m) - MESSAGE_HEADER_SIZE));
        {
            std::lock_guard<std::mutex> p(pendingMutex_);
            pending_[h.seqnum] = Pending{h, iso};
        }
        dev_.handle(msg, [this](const uint8_t* frame, size_t size) { answer(frame + 8, size - 8); });
    }

    void answer(const uint8_t* m, size_t size)
    {
        Pending p;
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            auto it = pending_.find(uint32_t(MessageHeader::requestId(m)));
            if (it == pending_.end())
                return;
            p = std::move(it->second);
            pending_.erase(it);
        }
        UsbipReply r = UsbipReplyBuilder::buildRetSubmit(p.header, p.iso.empty() ? nullptr : p.iso.data(),
                                                          p.iso.size(), m, size);
        std::lock_guard<std::mutex> w(writeMutex_);
        writeReply(r);
    }

    void writeReply(const UsbipReply& r)
    {
        std::vector<struct iovec> iov{{const_cast<uint8_t*>(r.header), sizeof r.header}};
        for (const auto& s : r.data)
            if (s.size)
                iov.push_back({const_cast<uint8_t*>(s.data), s.size});
        if (!r.isoDescriptors.empty())
            iov.push_back({const_cast<uint8_t*>(r.isoDescriptors.data()), r.isoDescriptors.size()});
        writeIov(fd_, iov);
    }

    const int fd_;
    hub::SimDevice& dev_;
    std::unordered_map<uint8_t, int> types_;
    std::mutex pendingMutex_;
    std::unordered_map<uint32_t, Pending> pending_;
    std::mutex writeMutex_;
};

int readStatus(int index, std::string& text)
{
    int fd = open(VhciSysfs::statusPathNew(index).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buf[VhciSysfs::kMaxStatusRead];
    ssize_t n = read(fd, buf, sizeof buf);
    int e = errno;
    close(fd);
    if (n < 0)
        return -e;
    text.assign(buf, size_t(n));
    return 0;
}

bool writeFile(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    return close(fd) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    hub::SimDeviceConfig cfg;
    cfg.address = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--speed")
            cfg.speed = v == "super" ? 3 : 2;
        else if (a == "--address")
            cfg.address = uint32_t(std::stoul(v));
    }
    hub::LoopbackDevice dev(cfg, hub::LoopbackDevice::Mode::Loop);

    // The device end listens on loopback; the pump connects to it.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        perror("usbip_floor: listen");
        return 1;
    }
    int tcpPump = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(tcpPump, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("usbip_floor: connect");
        return 1;
    }
    int tcpDevice = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    int one = 1;
    setsockopt(tcpPump, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(tcpDevice, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("usbip_floor: socketpair");
        return 1;
    }
    const uint32_t speed = VhciSysfs::usbipSpeedFromByte(cfg.speed);
    VhciSysfs::PortSearch s = VhciSysfs::usbip_vhci_get_free_port_new_method(speed, readStatus);
    struct utsname uts;
    uname(&uts);
    int major = 0, minor = 0;
    VhciSysfs::parseKernelRelease(uts.release, major, minor);
    if (s.port < 0 ||
        !writeFile(VhciSysfs::attachPath(major, minor), VhciSysfs::attachLine(uint32_t(s.port), pair[1], 1, speed))) {
        fprintf(stderr, "usbip_floor: attach failed %s\n", s.error.c_str());
        return 1;
    }
    close(pair[1]);  // the controller holds it now

    DeviceEnd end(tcpDevice, dev);
    std::thread device([&] { end.run(); });
    std::thread up([&] { pump(pair[0], tcpPump); });
    std::thread down([&] { pump(tcpPump, pair[0]); });
    printf("PORT %d\n", s.port);
    fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    writeFile(VhciSysfs::detachPath(major, minor), VhciSysfs::detachLine(s.port));
    shutdown(pair[0], SHUT_RDWR);
    shutdown(tcpPump, SHUT_RDWR);
    shutdown(tcpDevice, SHUT_RDWR);
    up.join();
    down.join();
    device.join();
    dev.stop();
    close(pair[0]);
    close(tcpPump);
    close(tcpDevice);
    return 0;
}
