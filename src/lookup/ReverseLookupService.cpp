#include "lookup/ReverseLookupService.h"
#include "app/ThreadLog.h"

#include "app/ConfigValueCheck.h"
#include "app/ErrnoText.h"
#include "app/LocalApplication.h"
#include "app/ThreadStart.h"
#include "connection/PasswordRendezvous.h"
#include "connection/ReceiveBudget.h"
#include "connection/TCPTransport.h"

#include <wx/log.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

const ReverseLookupService::Flavour kPlainFlavour = {
    "/General/ReverseLookupPort",
    17600,
    false,
    "ReverseLookupService",
    "Error '%s' trying to getaddrinfo for reverse socket server",
    "Error selecting server socket, error",
    "Error %d for reverse socket accept",
    "Error '%s' getting bound port info",
    "Error %d setting TCP_NODELAY for client, %s",
};
const char* const kWaitingTotalKey = "/General/ReverseWaitingLimit";
const char* const kWaitingPerAddressKey = "/General/ReverseWaitingPerAddress";
// How long the listener rests when descriptors or memory ran out.
const auto kResourcePause = std::chrono::milliseconds(100);
const auto kLogInterval = std::chrono::seconds(10);
// How long a start waits for the listener thread to say whether it listens.
const auto kOutcomeWait = std::chrono::seconds(3);

// Closes the descriptor when it leaves scope unless released.
class SocketHolder {
public:
    explicit SocketHolder(int fd) : fd(fd) {}
    ~SocketHolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
    int get() const { return fd; }

private:
    int fd;
};

// The start-up failure line, with the port and why (`why` begins with its own separator:
// ", error 98 (...)" or ": ...").
void logInitFailure(const char* serviceName, long port, const wxString& why)
{
    zkLogError("Failed to initialize the %s due to an error on port %ld%s", serviceName, port, why);
}

// Opens, binds and listens on `a`; the socket, or -1 (closed again) on any failure, with
// why in `failure`.
int listenOn(const addrinfo* a, wxString& portText, wxString& failure)
{
    auto failed = [&failure](int err) {
        failure = ", " + ErrnoText::of(err);
        return -1;
    };
    SocketHolder s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.get() < 0)
        return failed(errno);
    int zero = 0, one = 1;
    if (a->ai_family != AF_INET && setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
        return failed(errno);
    if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return failed(errno);
    if (bind(s.get(), a->ai_addr, a->ai_addrlen) != 0 || listen(s.get(), 10) != 0)
        return failed(errno);
    sockaddr_storage bound;
    socklen_t length = sizeof bound;
    if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return failed(errno);
    char service[32] = {};
    const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, service, sizeof service,
                               NI_NUMERICSERV);
    if (rc != 0) {
        failure = wxString::Format(": %s", gai_strerror(rc));
        return -1;
    }
    portText = service;
    return s.release();
}

}  // namespace

ReverseLookupService::ReverseLookupService(LocalApplication* app)
    : ReverseLookupService(app, "Reverse", "Reverse Lookup", kPlainFlavour)
{
}

ReverseLookupService::ReverseLookupService(LocalApplication* app, const wxString& n, const wxString& d,
                                           const Flavour& f)
    : LookupService(app, n, d), flavour(f), gate(PeerGate::create())
{
}

void ReverseLookupService::shareGate(std::shared_ptr<PeerGate> shared)
{
    gate = std::move(shared);
}

ReverseLookupService::~ReverseLookupService()
{
    stop();
}

void ReverseLookupService::start()
{
    if (isRunning())
        return;
    // Not running: any set-ups the last stop closed have ended (it waited for them).
    setUps->reopen();
    {
        std::lock_guard<std::mutex> lock(outcomeMutex);
        outcome = Outcome::Pending;
    }
    if (!startWorker([this] { lookupThreadRoutine(); }))
        return;
    // The listener thread waits on nothing of the main thread's before it says.
    std::unique_lock<std::mutex> lock(outcomeMutex);
    outcomeKnown.wait_for(lock, kOutcomeWait, [this] { return outcome != Outcome::Pending; });
    const bool failed = outcome == Outcome::Failed;
    lock.unlock();
    // It could not listen (logged) and is ending: joined now, so isRunning() is false.
    if (failed)
        stopWorker();
}

void ReverseLookupService::noteOutcome(bool listening)
{
    std::lock_guard<std::mutex> lock(outcomeMutex);
    outcome = listening ? Outcome::Listening : Outcome::Failed;
    outcomeKnown.notify_all();
}

void ReverseLookupService::stop()
{
    // Nothing here waits on a peer: every TLS set-up in progress ends when its socket is
    // shut down, and no new one starts.
    stopRequested = true;
    setUps->stop();
    stopWorker();
    setUps->waitIdle();
}

void ReverseLookupService::restart() {}

bool ReverseLookupService::isOn()
{
    return isRunning();
}

PeerGate::Limits ReverseLookupService::waitingLimits() const
{
    // A value that is no count of 1 or more (the start warns about it) gives the default:
    // 0 would close every reverse connection.
    const PeerGate::Limits def = PeerGate::kDefaultLimits;
    return PeerGate::Limits{
        size_t(ConfigValueCheck::countOr(application->getConfigString(kWaitingTotalKey, ""), (long long)def.total)),
        size_t(ConfigValueCheck::countOr(application->getConfigString(kWaitingPerAddressKey, ""),
                                         (long long)def.perAddress))};
}

wxString ReverseLookupService::peerHostText(const wxString& numericHost)
{
    wxString host = numericHost.Upper();
    if (host.StartsWith("::FFFF:"))
        host.Replace("::FFFF:", "");
    return host;
}

int ReverseLookupService::setupTCPServer()
{
    const long port = application->getConfigLong(flavour.portKey, flavour.defaultPort);
    if (port < 0 || port > 65535) {
        zkLogError("%s port %ld is outside 0-65535", flavour.serviceName, port);
        logInitFailure(flavour.serviceName, port, ": the port is outside 0-65535");
        return -1;
    }
    // Port 0 is passed as "0" so the system chooses one (no service at all is refused).
    const wxString portText = wxString::Format("%d", int(port));
    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(nullptr, portText.utf8_str(), &hints, &list);
    if (rc != 0) {
        zkLogMessage(flavour.resolveError, gai_strerror(rc));
        logInitFailure(flavour.serviceName, port, wxString::Format(": %s", gai_strerror(rc)));
        return -1;
    }
    const addrinfo* first = list;
    if (application->preferIPv6) {
        for (const addrinfo* a = list; a; a = a->ai_next) {
            if (a->ai_family == AF_INET6) {
                first = a;
                break;
            }
        }
    }
    int listener = -1;
    wxString boundText, failure;
    bool v6 = false;
    for (const addrinfo* a = first; a && listener < 0; a = a->ai_next) {
        wxString why;
        listener = listenOn(a, boundText, why);
        if (failure.empty())
            failure = why;
        v6 = a->ai_family == AF_INET6;
    }
    freeaddrinfo(list);
    if (listener < 0) {
        // Why the first address failed (the dual-stack one, where there is one).
        logInitFailure(flavour.serviceName, port, failure);
        return -1;
    }
    long bound = 0;
    boundText.ToLong(&bound);
    listeningPort = int(bound);
    zkLogMessage("%s listening on port %s %s", flavour.serviceName, boundText, v6 ? "(IPv6 dual-stack)" : "");
    return listener;
}

ReverseLookupService::AcceptFailure ReverseLookupService::classifyAcceptError(int error)
{
    switch (error) {
    // The listening socket itself is unusable: nothing will ever be accepted on it.
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
        return AcceptFailure::Listener;
    // Out of descriptors or memory: others may give theirs back soon.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::Resources;
    default:
        // A peer that gave up before the accept (ECONNABORTED, EPROTO, network errors).
        return AcceptFailure::Peer;
    }
}

bool ReverseLookupService::acceptOne(int listener, Throttles& throttles)
{
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    const int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (accepted < 0) {
        const int e = errno;
        if (e == EINTR || e == EAGAIN)
            return true;
        const AcceptFailure failure = classifyAcceptError(e);
        if (failure == AcceptFailure::Listener) {
            zkLogError(flavour.acceptError, e);
            return false;
        }
        // One line for a run of failures, then a count; the listener stays for everyone.
        if (throttles.acceptFailed.note(LogThrottle::Clock::now()))
            zkLogWarning("%s: accept failed, %s; accepting again", flavour.serviceName, ErrnoText::of(e));
        if (failure == AcceptFailure::Resources)
            pauseUnlessStopped(kResourcePause);
        return true;
    }
    SocketHolder s(accepted);
    char host[255] = {};
    char service[32] = {};
    const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, service,
                               sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        zkLogMessage(flavour.peerNameError, gai_strerror(rc));
        return true;
    }
    const wxString peerHost = peerHostText(wxString::FromUTF8(host));
    PeerGate::Verdict verdict;
    std::string madeRoomFrom;
    // The transport made on the socket arms the place to shut it down when the place is
    // taken for a newcomer or its hello (or a TLS peer's handshake) is late.
    std::shared_ptr<PeerGate::Ticket> place =
        gate->admit(std::string(peerHost.utf8_str()), verdict, &madeRoomFrom, PeerGate::Clock::now(),
                    flavour.ssl ? PeerGate::Waits::ForSetUp : PeerGate::Waits::ForHello);
    if (verdict == PeerGate::Verdict::MadeRoom && throttles.madeRoom.note(LogThrottle::Clock::now()))
        zkLogWarning("%s: closed the connection from %s that waited longest for its hello, to make room for one "
                     "from %s",
                     flavour.serviceName, wxString::FromUTF8(madeRoomFrom), peerHost);
    if (!place) {
        if (throttles.refused.note(LogThrottle::Clock::now())) {
            if (verdict == PeerGate::Verdict::AddressFull)
                zkLogWarning("%s: closed a connection from %s: %u connections from there are waiting for their "
                             "login already",
                             flavour.serviceName, peerHost, unsigned(limits.perAddress));
            else
                zkLogWarning("%s: closed a connection from %s: %u connections are waiting for their login already",
                             flavour.serviceName, peerHost, unsigned(limits.total));
        }
        return true;
    }
    int one = 1;
    if (setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        const int e = errno;
        zkLogMessage(flavour.noDelayError, e, strerror(e));
        return true;
    }
    long port = 0;
    wxString(service).ToLong(&port);
    // The peer is a server like any other: it still has to pass the login.
    if (application->reversePeerLog.admit(wxString::Format("%s: connections (reverse peer %s)", flavour.serviceName,
                                                           peerHost),
                                          wxLOG_Message))
        zkLogMessage("%s: connection from %s port %ld", flavour.serviceName, peerHost, port);
    if (flavour.ssl) {
        // The handshake waits on the peer: on a thread of its own, the accept goes on.
        if (!setUps->enter(s.get()))
            return false;
        return startSetUp(s.release(), std::move(place), peerHost, int(port), throttles);
    }
    if (stopRequested.load())
        return false;
    Transport* transport = new TCPTransport(s.release(), application, peerHost, int(port), false, std::move(place));
    postServerFound(transport, peerHost);
    return true;
}

bool ReverseLookupService::startSetUp(int fd, std::shared_ptr<PeerGate::Ticket> place, const wxString& peerHost,
                                      int port, Throttles& throttles)
{
    std::shared_ptr<PeerSetUps> shared = setUps;
    std::string error;
    const bool started = ThreadStart::startDetached(
        [this, fd, place = std::move(place), peerHost, port, shared]() mutable {
            setUpOne(fd, place, peerHost, port, shared);
        },
        &error);
    if (started)
        return true;
    // The routine and with it the place are gone: the socket may close.
    const bool goOn = setUps->leave(fd);
    ::close(fd);
    setUps->done();
    if (throttles.noThread.note(LogThrottle::Clock::now()))
        zkLogWarning("%s: closed the connection from %s: no thread for its TLS set-up (%s)", flavour.serviceName,
                     peerHost, wxString::FromUTF8(error));
    return goOn;
}

void ReverseLookupService::setUpOne(int fd, std::shared_ptr<PeerGate::Ticket>& place, const wxString& peerHost,
                                    int port, const std::shared_ptr<PeerSetUps>& shared)
{
    // A stop waits for this thread on the main thread: a key password is then not asked.
    PasswordRendezvous::GiveUpScope giveUp([&shared] { return shared->closing(); });
    // The place goes with the transport: a close of it cuts the handshake short.
    Transport* transport = new TCPTransport(fd, application, peerHost, port, true, std::move(place));
    // The handshake is over (or failed): from now on the peer has the hello time to say
    // its hello, however long its handshake took on a slow path.
    if (transport->waitingPlace)
        transport->waitingPlace->setUpEnded();
    if (shared->leave(fd))
        postServerFound(transport, peerHost);
    else
        delete transport;
    // The listener may go from here on; only `shared` is touched.
    shared->done();
}

void ReverseLookupService::closeSilentPeers(Throttles& throttles)
{
    const PeerGate::Closed closed = gate->closeSilent();
    for (size_t i = 0; i < closed.hellos; ++i)
        if (throttles.silent.note(LogThrottle::Clock::now()))
            zkLogWarning("Reverse listeners: closed a connection that said no hello within %ld s",
                         long(PeerGate::kHelloTime.count()));
    for (size_t i = 0; i < closed.setUps; ++i)
        if (throttles.setUpLate.note(LogThrottle::Clock::now()))
            zkLogWarning("Reverse listeners: closed a connection whose TLS handshake did not end within %ld s",
                         long(PeerGate::kSetUpTime.count()));
}

void ReverseLookupService::pauseUnlessStopped(std::chrono::milliseconds pause)
{
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stopRequested.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void ReverseLookupService::serveSockets(int listener)
{
    Throttles throttles;
    auto summarise = [&] {
        const auto now = LogThrottle::Clock::now();
        if (unsigned long n = throttles.acceptFailed.takeSummary(now))
            zkLogWarning("%s: accept failed %lu more times in the last %ld s", flavour.serviceName, n,
                         long(kLogInterval.count()));
        if (unsigned long n = throttles.refused.takeSummary(now))
            zkLogWarning("%s: closed %lu more connections over the limits of waiting connections in the last %ld s",
                         flavour.serviceName, n, long(kLogInterval.count()));
        if (unsigned long n = throttles.madeRoom.takeSummary(now))
            zkLogWarning("%s: closed %lu more waiting connections to make room in the last %ld s",
                         flavour.serviceName, n, long(kLogInterval.count()));
        if (unsigned long n = throttles.silent.takeSummary(now))
            zkLogWarning("Reverse listeners: closed %lu more connections that said no hello in the last %ld s", n,
                         long(kLogInterval.count()));
        if (unsigned long n = throttles.setUpLate.takeSummary(now))
            zkLogWarning("Reverse listeners: closed %lu more connections whose TLS handshake did not end in the last "
                         "%ld s",
                         n, long(kLogInterval.count()));
        if (unsigned long n = throttles.noThread.takeSummary(now))
            zkLogWarning("%s: closed %lu more connections without a thread for their TLS set-up in the last %ld s",
                         flavour.serviceName, n, long(kLogInterval.count()));
    };
    while (!stopRequested.load()) {
        // Counts held back for peers that went quiet, and pages a burst left behind.
        application->reversePeerLog.logDue();
        ReceiveBudget::process().trimIfDue();
        pollfd wait = {listener, POLLIN, 0};
        const int ready = poll(&wait, 1, 1000);
        closeSilentPeers(throttles);
        summarise();
        if (ready < 0) {
            const int e = errno;
            if (e == EINTR)
                continue;
            if (e == ENOMEM) {
                pauseUnlessStopped(kResourcePause);
                continue;
            }
            zkLogError("%s", flavour.selectError);
            break;
        }
        if (ready > 0 && !acceptOne(listener, throttles))
            break;
    }
    summarise();
}

void ReverseLookupService::lookupThreadRoutine()
{
    const int listener = setupTCPServer();
    noteOutcome(listener >= 0);
    if (listener < 0)
        return;
    limits = waitingLimits();
    gate->setLimits(limits);
    serveSockets(listener);
    shutdown(listener, SHUT_RDWR);
    ::close(listener);
    listeningPort = 0;
    application->reversePeerLog.logAll();
    zkLogMessage("%s stopped", flavour.serviceName);
}
