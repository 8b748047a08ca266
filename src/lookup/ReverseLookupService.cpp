#include "lookup/ReverseLookupService.h"

#include "app/LocalApplication.h"
#include "connection/ReceiveBudget.h"
#include "connection/TCPTransport.h"

#include <wx/log.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

void logInitFailure(const char* serviceName)
{
    wxLogError("Failed to initialize the %s due to an error", serviceName);
}

// Opens, binds and listens on `a`; the socket, or -1 (closed again) on any failure.
int listenOn(const addrinfo* a, wxString& portText)
{
    SocketHolder s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.get() < 0)
        return -1;
    int zero = 0, one = 1;
    if (a->ai_family != AF_INET && setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
        return -1;
    if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return -1;
    if (bind(s.get(), a->ai_addr, a->ai_addrlen) != 0 || listen(s.get(), 10) != 0)
        return -1;
    sockaddr_storage bound;
    socklen_t length = sizeof bound;
    if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return -1;
    char service[32] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, service, sizeof service,
                    NI_NUMERICSERV) != 0)
        return -1;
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
    : LookupService(app, n, d), flavour(f)
{
}

ReverseLookupService::~ReverseLookupService()
{
    stopWorker();
}

void ReverseLookupService::start()
{
    startWorker([this] { lookupThreadRoutine(); });
}

void ReverseLookupService::stop()
{
    stopWorker();
}

void ReverseLookupService::restart() {}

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
        wxLogError("%s port %ld is outside 0-65535", flavour.serviceName, port);
        logInitFailure(flavour.serviceName);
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
        wxLogMessage(flavour.resolveError, gai_strerror(rc));
        logInitFailure(flavour.serviceName);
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
    wxString boundText;
    bool v6 = false;
    for (const addrinfo* a = first; a && listener < 0; a = a->ai_next) {
        listener = listenOn(a, boundText);
        v6 = a->ai_family == AF_INET6;
    }
    freeaddrinfo(list);
    if (listener < 0) {
        logInitFailure(flavour.serviceName);
        return -1;
    }
    long bound = 0;
    boundText.ToLong(&bound);
    listeningPort = int(bound);
    wxLogMessage("%s listening on port %s %s", flavour.serviceName, boundText, v6 ? "(IPv6 dual-stack)" : "");
    return listener;
}

bool ReverseLookupService::acceptOne(int listener)
{
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    const int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (accepted < 0) {
        const int e = errno;
        // A peer that gave up before the accept must not end the listener for everyone.
        if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO)
            return true;
        wxLogError(flavour.acceptError, e);
        return false;
    }
    SocketHolder s(accepted);
    char host[255] = {};
    char service[32] = {};
    const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, service,
                               sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        wxLogMessage(flavour.peerNameError, gai_strerror(rc));
        return true;
    }
    int one = 1;
    if (setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        const int e = errno;
        wxLogMessage(flavour.noDelayError, e, strerror(e));
        return true;
    }
    long port = 0;
    wxString(service).ToLong(&port);
    const wxString peerHost = peerHostText(wxString::FromUTF8(host));
    // The peer is a server like any other: it still has to pass the login.
    if (application->reversePeerLog.admit(wxString::Format("%s: connections (reverse peer %s)", flavour.serviceName,
                                                           peerHost),
                                          wxLOG_Message))
        wxLogMessage("%s: connection from %s port %ld", flavour.serviceName, peerHost, port);
    postServerFound(new TCPTransport(s.release(), application, peerHost, int(port), flavour.ssl), peerHost);
    return true;
}

void ReverseLookupService::serveSockets(int listener)
{
    while (!stopRequested.load()) {
        // Counts held back for peers that went quiet, and pages a burst left behind.
        application->reversePeerLog.logDue();
        ReceiveBudget::process().trimIfDue();
        pollfd wait = {listener, POLLIN, 0};
        const int ready = poll(&wait, 1, 1000);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            wxLogError("%s", flavour.selectError);
            return;
        }
        if (ready > 0 && !acceptOne(listener))
            return;
    }
}

void ReverseLookupService::lookupThreadRoutine()
{
    const int listener = setupTCPServer();
    if (listener < 0)
        return;
    serveSockets(listener);
    shutdown(listener, SHUT_RDWR);
    ::close(listener);
    listeningPort = 0;
    application->reversePeerLog.logAll();
    wxLogMessage("%s stopped", flavour.serviceName);
}
