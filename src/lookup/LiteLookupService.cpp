/*
 * Runs multicast DNS search passes, each on a worker thread. A socket on every IPv4 interface
 * address sends the PTR question, then answers are read until enough one-second waits pass empty
 * or a stop is asked. Socket i, its interface name and its query result share index i, so each
 * packet is parsed against its own socket's transaction and a link-local address is scoped to that
 * socket's interface. The process-wide first-pass flag decides which passes post the searching
 * status and which one clears it.
 */
#include "lookup/LiteLookupService.h"
#include "app/ThreadLog.h"

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/Utf8Text.h"
#include "connection/TCPTransport.h"
#include "lookup/DnsCodec.h"
#include "resources/Resources.h"

#include <wx/log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

const size_t kMaxSockets = 32;
const size_t kBufferSize = 8192;
const char* const kGroup = "224.0.0.251";
const uint16_t kMdnsPort = 5353;

// Shared by every instance, so the searching status stays until any one pass has finished.
std::atomic<bool> firstPass{true};

// The sockets of one pass, closed when the pass ends however it ends, each with the name of
// its interface (the scope of a link-local address answered on it).
class PassSockets {
public:
    // Runs on every return from lookupThreadRoutine, the early one included, so no descriptor
    // outlives its pass.
    ~PassSockets()
    {
        for (int fd : fds)
            ::close(fd);
    }
    std::vector<int> fds;
    std::vector<std::string> interfaces;
};

// Opens one socket joined to the group on `interfaceAddress`; -1 when it cannot be used.
int openClientSocket(in_addr interfaceAddress)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    int one = 1;
    unsigned char ttl = 1, loop = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // TTL 1 keeps the query on the local link, and loopback lets a server on this same host hear
    // it.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ip_mreq membership = {};
    inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
    membership.imr_interface = interfaceAddress;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        ::close(fd);
        return -1;
    }
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 takes an ephemeral port, so sendQuery finds it is not 5353 and asks for a unicast
    // reply to this socket.
    any.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        ::close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    // Non-blocking so that a read after poll cannot hang the pass; if F_GETFL fails, only
    // O_NONBLOCK is set.
    fcntl(fd, F_SETFL, flags < 0 ? O_NONBLOCK : flags | O_NONBLOCK);
    return fd;
}

// One socket per IPv4 interface address except exactly 127.0.0.1; false when the
// interface list cannot be had.
bool openClientSockets(PassSockets& sockets)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        zkLogMessage("Unable to get interface addresses for quering mDNS");
        return false;
    }
    for (ifaddrs* entry = list; entry && sockets.fds.size() < kMaxSockets; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (address.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        const int fd = openClientSocket(address);
        if (fd >= 0) {
            // fds and interfaces grow together, so index i names one socket in both. An address
            // whose socket fails is left out, and true is returned even when no socket opened.
            sockets.fds.push_back(fd);
            sockets.interfaces.push_back(entry->ifa_name ? entry->ifa_name : "");
        }
    }
    freeifaddrs(list);
    return true;
}

// Sends the question on `fd`; 0 when sent, -1 when not.
int sendQuery(int fd, const std::string& serviceType)
{
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return -1;
    std::vector<uint8_t> query;
    if (!DnsCodec::buildPtrQuery(serviceType, ntohs(local.sin_port) == kMdnsPort, query, kBufferSize))
        return -1;
    sockaddr_in destination = {};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kGroup, &destination.sin_addr);
    const ssize_t sent = sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&destination),
                                sizeof destination);
    // A short send counts as not sent, the -1 that parsePacket later gets for this socket.
    return sent == ssize_t(query.size()) ? 0 : -1;
}

wxString textOf(const std::string& bytes)
{
    // FromUTF8 gives an empty string for invalid UTF-8, which is how such a name is told from an
    // empty one.
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    // Not UTF-8: keep the bytes rather than lose the name.
    return text.empty() && !bytes.empty() ? wxString::From8BitData(bytes.data(), bytes.size()) : Utf8Text::clean(text);
}

}  // namespace

LiteLookupService::LiteLookupService(LocalApplication* app, const wxString& n, const wxString& d,
                                     const wxString& type)
    : LookupService(app, n, d), serviceType(type),
      lookupTimeout(uint8_t(app->getConfigInt("/General/BonjourLookupTimeout", 4)))
{
    if (autoFindOn())
        start();
}

LiteLookupService::~LiteLookupService()
{
    // Joins the worker while the members its routine reads still exist; the base destructor's
    // later call then finds the service stopped and does nothing.
    stopWorker();
}

bool LiteLookupService::autoFindOn()
{
    return application->getConfigBool("/General/AutoFind", application->autoFindOnStart);
}

void LiteLookupService::start()
{
    if (startWorker([this] { lookupThreadRoutine(); }))
        zkLogMessage("%s", "Auto-find (" + name + ") on");
}

void LiteLookupService::stop()
{
    if (stopWorker())
        zkLogMessage("%s", "Auto-find (" + name + ") stopped");
}

void LiteLookupService::restart()
{
    // restartWorker does nothing on a stopped service, so a restart never switches on a search
    // that is off.
    if (autoFindOn())
        restartWorker([this] { lookupThreadRoutine(); });
}

bool LiteLookupService::firstPassPending()
{
    return firstPass.load();
}

void LiteLookupService::resetFirstPassForTests()
{
    firstPass = true;
}

void LiteLookupService::lookupThreadRoutine()
{
    if (firstPass.load())
        EventBus::postString(EVT_STATUS_TEXT, translate("PLEASE_WAIT_SEARCHING_HUBS"));
    PassSockets sockets;
    if (!openClientSockets(sockets) || sockets.fds.empty())
        return;

    const std::string type(serviceType.utf8_str().data());
    std::vector<int> queryResults;
    for (int fd : sockets.fds)
        queryResults.push_back(sendQuery(fd, type));

    const bool ssl = name.Contains("SSL");
    std::vector<uint8_t> buffer(kBufferSize);
    std::vector<DnsCodec::Answer> servers;
    std::vector<pollfd> waits;
    for (int fd : sockets.fds)
        waits.push_back(pollfd{fd, POLLIN, 0});
    // idle counts every wait that timed out or failed, not consecutive ones: a wait with packets
    // leaves it unchanged. With the default 4, the pass ends at the fourth empty second overall,
    // and a stop is seen within about one second. The do-while waits once even when lookupTimeout
    // is 0.
    unsigned idle = 0;
    do {
        for (pollfd& w : waits)
            w.revents = 0;
        if (poll(waits.data(), waits.size(), 1000) <= 0) {
            ++idle;
            continue;
        }
        for (size_t i = 0; i < waits.size(); ++i) {
            if (!(waits[i].revents & POLLIN))
                continue;
            sockaddr_storage sender;
            socklen_t senderLength = sizeof sender;
            const ssize_t got = recvfrom(waits[i].fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (got <= 0)
                continue;
            // parsePacket clears servers first, so only this packet's servers are offered.
            if (!DnsCodec::parsePacket(buffer.data(), size_t(got), queryResults[i], servers))
                continue;
            for (const DnsCodec::Answer& answer : servers) {
                const std::string host =
                    DnsCodec::chooseHost(answer, application->preferIPv6, sockets.interfaces[i]);
                if (host.empty())
                    continue;
                // A server is offered again each time a packet announces it; the event takes
                // ownership of the transport.
                postServerFound(new TCPTransport(-1, application, wxString::FromUTF8(host.c_str()), answer.port, ssl),
                                textOf(answer.name));
            }
        }
    } while (idle < lookupTimeout && !stopRequested.load());

    // exchange returns the old value, so only one pass posts the empty status text until the flag
    // is reset.
    if (firstPass.exchange(false))
        EventBus::postString(EVT_STATUS_TEXT, "");
}
