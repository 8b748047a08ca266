// bench_framing: messages per second and MB/s through Transport::sendMsg ->
// Transport::readMsg over loopback TCP, beside a plain socket copy of the same bytes in
// the same run. The ratio (framed / plain) is the figure that matters.
//   bench_framing [seconds per case, default 1]
#include "connection/MessageTypes.h"
#include "connection/TCPTransport.h"

#include <wx/init.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The two ends of one loopback TCP connection; -1 until loopbackPair sets them.
struct Pair {
    int client = -1;
    int server = -1;
};

Pair loopbackPair()
{
    // The listener is bound to port 0, so the kernel picks a free port, which getsockname reads
    // back for connect.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(l, 1);
    socklen_t len = sizeof(a);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    Pair p;
    p.client = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without TCP_NODELAY, Nagle's algorithm would hold back small messages such as the 33-byte
    // case, and the run would measure waiting rather than the cost of the path.
    setsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // connect completes before accept because the backlog of 1 queues it; only a failed connect is
    // checked.
    if (connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        perror("connect");
        exit(1);
    }
    p.server = accept(l, nullptr, nullptr);
    setsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    close(l);
    return p;
}

struct Result {
    double messagesPerSecond;
    double megabytesPerSecond;
};

// The count of messages that takes about `seconds`, found by a short probe.
template <class Run>
Result measure(Run run, uint32_t total, double seconds)
{
    // Starts at 16 messages and grows n until one run lasts `seconds`: under 10 ms it multiplies
    // by 10, otherwise it scales to the target with 10% to spare, e.g. 1600 messages in 0.2 s for
    // 1 s gives 1600 * 1 / 0.2 * 1.1 + 1 = 8801.
    uint64_t n = 16;
    for (;;) {
        auto t0 = Clock::now();
        run(n);
        double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        if (dt >= seconds || n > (1ull << 30)) {
            // Megabytes are 10^6 bytes of whole messages, header included; the cap at 2^30
            // messages stops a run that never reaches the time.
            return {n / dt, n * double(total) / dt / 1e6};
        }
        n = dt < 0.01 ? n * 10 : uint64_t(n * seconds / dt * 1.1) + 1;
    }
}

Result framed(const std::vector<uint8_t>& msg, double seconds)
{
    Pair p = loopbackPair();
    TCPTransport sender(p.client, nullptr, "bench", 0, false);
    TCPTransport receiver(p.server, nullptr, "bench", 0, false);
    const uint32_t total = uint32_t(msg.size());
    return measure(
        [&](uint64_t n) {
            // Sending runs on its own thread while this thread reads, so neither side blocks on a
            // full socket buffer.
            std::thread tx([&] {
                WorkBuffer frame;
                for (uint64_t i = 0; i < n; ++i) {
                    // Each message gets a fresh heap copy, as a real sender would build it; the
                    // frame buffer is reused across messages.
                    uint8_t* m = static_cast<uint8_t*>(malloc(total));
                    memcpy(m, msg.data(), total);
                    if (!sender.sendMsg(m, frame))
                        abort();
                }
            });
            for (uint64_t i = 0; i < n; ++i) {
                uint8_t* m = receiver.readMsg();
                // A null message means the stream failed; the run aborts rather than print a
                // figure for fewer messages.
                if (!m)
                    abort();
                MessageHeader::freeMessage(m);
            }
            // Joined before measure reads the clock, so the time covers the last send as well as
            // the last read.
            tx.join();
        },
        total, seconds);
}

// The same bytes through send/recv with a message buffer allocated and copied per
// message on both sides, as the framed path does, but no prefix and no LZ4.
Result plain(const std::vector<uint8_t>& msg, double seconds)
{
    Pair p = loopbackPair();
    const uint32_t total = uint32_t(msg.size());
    auto result = measure(
        [&](uint64_t n) {
            std::thread tx([&] {
                for (uint64_t i = 0; i < n; ++i) {
                    uint8_t* m = static_cast<uint8_t*>(malloc(total));
                    memcpy(m, msg.data(), total);
                    size_t done = 0;
                    while (done < total) {
                        // MSG_NOSIGNAL turns a closed peer into an error return instead of
                        // SIGPIPE; partial sends continue from `done`.
                        ssize_t r = send(p.client, m + done, total - done, MSG_NOSIGNAL);
                        if (r <= 0)
                            abort();
                        done += size_t(r);
                    }
                    free(m);
                }
            });
            for (uint64_t i = 0; i < n; ++i) {
                uint8_t* m = static_cast<uint8_t*>(malloc(total));
                size_t done = 0;
                while (done < total) {
                    // MSG_WAITALL asks for the whole message, but the loop still continues a short
                    // read.
                    ssize_t r = recv(p.server, m + done, total - done, MSG_WAITALL);
                    if (r <= 0)
                        abort();
                    done += size_t(r);
                }
                free(m);
            }
            tx.join();
        },
        total, seconds);
    close(p.client);
    close(p.server);
    return result;
}

std::vector<uint8_t> message(uint32_t total, bool random)
{
    std::vector<uint8_t> m(total, 0);
    // The length field holds the payload size only, e.g. 4096 - MESSAGE_HEADER_SIZE for a
    // 4096-byte message.
    m[0] = MSG_BULK_INT_TRANSFER;
    WireBytes::putLe32(&m[MessageHeader::kLengthOffset], total - MESSAGE_HEADER_SIZE);
    // A fixed seed gives every run the same random bytes, so runs compare.
    std::mt19937 rng(42);
    static const char text[] = "USB request block payload, fairly repetitive text 0123456789 ";
    for (uint32_t i = MESSAGE_HEADER_SIZE; i < total; ++i)
        m[i] = random ? uint8_t(rng()) : uint8_t(text[(i * 7 / 5) % (sizeof(text) - 1)]);
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    wxInitializer init;
    // A missing or unreadable argument to atof gives 0, and measure then stops after its first run
    // of 16 messages.
    const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    printf("%-10s %-12s %12s %10s %12s %10s %7s\n", "size", "content", "framed msg/s", "framed MB/s", "plain msg/s",
           "plain MB/s", "ratio");
    for (uint32_t total : {33u, 4096u, 65536u, 1048576u}) {
        for (bool random : {false, true}) {
            if (total == 33 && random)
                continue;  // a bare header has no payload to vary
            std::vector<uint8_t> m = message(total, random);
            Result f = framed(m, seconds);
            Result p = plain(m, seconds);
            // The ratio is framed over plain MB/s: below 1.00 is what the framing costs per byte.
            printf("%-10u %-12s %12.0f %10.1f %12.0f %10.1f %7.2f\n", total, random ? "random" : "compressible",
                   f.messagesPerSecond, f.megabytesPerSecond, p.messagesPerSecond, p.megabytesPerSecond,
                   f.megabytesPerSecond / p.megabytesPerSecond);
        }
    }
    return 0;
}
