// The TLS half of TCPTransport: loading the client certificate, key and CA chain, the TLS
// connect, the set-up on a socket a server opened, the read and write loops, the close
// notification and the release of the TLS state.
#include "connection/TCPTransport.h"

#include "app/LocalApplication.h"
#include "connection/ClientKeyPasswordCache.h"
#include "connection/PasswordRendezvous.h"
#include "connection/TlsState.h"
#include "resources/Resources.h"

#include <mbedtls/error.h>
#include <wx/log.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

const int kMaxKeyQuestions = 3;
const size_t kPasswordBufferSize = 64;
const int kCloseNotifyWaitMs = 1000;

// The library's text for a result (at most 254 characters).
wxString tlsErrorText(int result)
{
    char text[255] = {};
    mbedtls_strerror(result, text, sizeof(text));
    return wxString::FromUTF8(text);
}

// "-0x%04x" shows a library result's absolute value.
unsigned magnitude(int result)
{
    return result < 0 ? 0u - unsigned(result) : unsigned(result);
}

// A failure of one set-up step: `format` takes the code, host, port and library text.
wxString stepFailure(const char* format, int result, const wxString& host, int port)
{
    return wxString::Format(format, magnitude(result), host, port, tlsErrorText(result));
}

// The stream's I/O for the TLS library. Sends never wait: a full socket is "want write"
// and the caller waits outside tlsMutex. Data reads never wait either; handshake reads
// wait up to the configured read time-out.
int socketOf(void* context)
{
    return static_cast<mbedtls_net_context*>(context)->fd;
}

int sendNoWait(void* context, const unsigned char* data, size_t count)
{
    const int s = socketOf(context);
    if (s < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ssize_t n = ::send(s, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
        return int(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int receiveNoWait(void* context, unsigned char* buffer, size_t count)
{
    const int s = socketOf(context);
    if (s < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ssize_t n = ::recv(s, buffer, count, MSG_DONTWAIT);
    if (n >= 0)
        return int(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int receiveWithTimeout(void* context, unsigned char* buffer, size_t count, uint32_t timeoutMs)
{
    const int s = socketOf(context);
    if (s < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    pollfd p{s, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, timeoutMs ? int(timeoutMs) : -1);
    while (n < 0 && errno == EINTR);
    if (n == 0)
        return MBEDTLS_ERR_SSL_TIMEOUT;
    if (n < 0)
        return MBEDTLS_ERR_NET_RECV_FAILED;
    return receiveNoWait(context, buffer, count);
}

// errno as the framing's log texts read it after a failed TLS read or write; never
// EAGAIN, which would make the reader retry a dead stream.
int errnoForTlsResult(int result)
{
    switch (result) {
    case MBEDTLS_ERR_NET_CONN_RESET:
        return ECONNRESET;
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
    case MBEDTLS_ERR_SSL_CONN_EOF:
        return 0;
    default:
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0) ? EIO : errno;
    }
}

bool parseAddress(const wxString& host, uint8_t bytes[16])
{
    const std::string text = hostForResolver(host).utf8_string();
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Hubs carry certificates that name the hub, not the address a user dials (and a reverse
// connection's host is only its source address): the chain must verify against the CA,
// the name is not compared. Every other verification failure stays.
int ignorePeerName(void*, mbedtls_x509_crt*, int depth, uint32_t* flags)
{
    if (depth == 0)
        *flags &= ~uint32_t(MBEDTLS_X509_BADCERT_CN_MISMATCH);
    return 0;
}

}  // namespace

bool hostIsAddress(const wxString& host)
{
    uint8_t bytes[16];
    return parseAddress(host, bytes);
}

TlsState::TlsState(TCPTransport* t) : owner(t)
{
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_pk_init(&clientKey);
    mbedtls_x509_crt_init(&clientCert);
    mbedtls_x509_crt_init(&caChain);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctrDrbg);
}

TlsState::~TlsState()
{
    mbedtls_ssl_free(&ssl);
    mbedtls_net_free(&net);
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&clientKey);
    mbedtls_x509_crt_free(&clientCert);
    mbedtls_x509_crt_free(&caChain);
    mbedtls_ctr_drbg_free(&ctrDrbg);
    mbedtls_entropy_free(&entropy);
}

wxString TCPTransport::selectAppropriateSSLClientCert(const wxString& setting)
{
    const wxString key = wxString::Format("%s:%u|", host, unsigned(port));
    for (size_t from = 0;;) {
        const size_t at = setting.find(key, from);
        if (at == wxString::npos)
            break;
        if (at == 0 || setting[at - 1] == ',') {
            const wxString path = setting.Mid(at + key.length()).BeforeFirst(',');
            wxLogMessage("Using ClientSSLCert at %s", path);
            return path;
        }
        from = at + 1;
    }
    wxString rest = setting;
    for (;;) {
        wxString tail;
        const wxString piece = rest.BeforeFirst(',', &tail);
        if (!piece.Contains("|")) {
            wxLogMessage("Using ClientSSLCert at %s", piece);
            return piece;
        }
        if (!rest.Contains(","))
            return wxString();
        rest = tail;
    }
}

void TCPTransport::askKeyPassword(char* buffer)
{
    wipeSecret(buffer, kPasswordBufferSize);
    wxString answer = PasswordRendezvous::ask(translate("GET_SSL_PASSWORD"), [this] { return isClosing(); });
    wxScopedCharBuffer bytes = answer.utf8_str();
    if (bytes.length() < kPasswordBufferSize)
        memcpy(buffer, bytes.data(), bytes.length() + 1);
    wipeSecret(bytes.data(), bytes.length());
    answer.clear();
}

wxLogLevel TCPTransport::connectFailureLevel() const
{
    return caSettingFailed.load() ? wxLOG_Warning : wxLOG_Message;
}

wxString TCPTransport::initSSL(bool& ok)
{
    ok = false;
    caSettingFailed.store(false);
    {
        auto fresh = std::make_unique<TlsState>(this);
        wxMutexLocker tlsLock(tlsMutex);
        wxMutexLocker fdLock(fdMutex);
        freeTlsLocked();
        tls = std::move(fresh);
    }
    auto setting = [this](const char* key) {
        return application ? application->getConfigString(key, "") : wxString();
    };

    const wxString certSetting = setting("/General/SSLClientCert");
    if (!certSetting.empty()) {
        const wxString path = selectAppropriateSSLClientCert(certSetting);
        if (path.empty())
            return wxString::Format("Invalid SSLClientCert path %s", certSetting);
        const std::string pathBytes = path.utf8_string();
        // A positive result counts certificates that did not parse beside ones that did.
        int r = mbedtls_x509_crt_parse_file(&tls->clientCert, pathBytes.c_str());
        if (r < 0)
            return stepFailure("Error -0x%04x loading client certificate when connecting to %s:%d, %s", r, host, port);

        char password[kPasswordBufferSize] = {};
        std::string cached;
        if (ClientKeyPasswordCache::instance().find(path, cached) && cached.size() < kPasswordBufferSize)
            memcpy(password, cached.c_str(), cached.size() + 1);
        wipeSecret(cached);
        wxString failure;
        for (int questions = 0;; ++questions) {
            r = mbedtls_pk_parse_keyfile(&tls->clientKey, pathBytes.c_str(), password[0] ? password : nullptr);
            if (r == 0) {
                if (password[0])
                    ClientKeyPasswordCache::instance().store(path, password);
                r = mbedtls_ssl_conf_own_cert(&tls->conf, &tls->clientCert, &tls->clientKey);
                if (r != 0)
                    failure = wxString::Format(
                        "Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                        magnitude(r), path, host, port, tlsErrorText(r));
                break;
            }
            if (r == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
                wxLogMessage("Invalid password for Client Certificate %s", path);
                if (questions == kMaxKeyQuestions || isClosing()) {
                    failure = wxString::Format("Error: Password incorrect for client certificate %s", path);
                    break;
                }
            } else if (r == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
                wxLogMessage("Password is required for Client Certificate %s", path);
                if (questions == kMaxKeyQuestions || isClosing()) {
                    failure = wxString::Format("Error, password required for certificate %s, but none provided", path);
                    break;
                }
            } else {
                failure = wxString::Format(
                    "Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s", magnitude(r),
                    path, host, port, tlsErrorText(r));
                break;
            }
            askKeyPassword(password);
        }
        wipeSecret(password, sizeof(password));
        if (!failure.empty())
            return failure;
    }

    const wxString caFile = setting("/General/SSLCAFile");
    if (caFile.empty()) {
        caSettingFailed.store(true);
        return wxString::Format("No CA file for the TLS connection to %s:%d: set /General/SSLCAFile in the "
                                "configuration file to the CA certificates the servers are checked against",
                                host, port);
    }
    int r = mbedtls_x509_crt_parse_file(&tls->caChain, caFile.utf8_string().c_str());
    if (r < 0) {
        caSettingFailed.store(true);
        return stepFailure("Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check the "
                           "setting /General/SSLCAFile",
                           r, host, port);
    }
    mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->caChain, nullptr);
    ok = true;
    return wxString();
}

wxString TCPTransport::connectSSL()
{
    bool ok = false;
    const wxString failure = initSSL(ok);
    if (!ok)
        return failure;
    return runTlsSetUp(false);
}

void TCPTransport::setupPassedInSecureSocket()
{
    bool ok = false;
    wxString failure = initSSL(ok);
    if (ok)
        failure = runTlsSetUp(true);
    if (!failure.empty() && admitPeerLine("TLS set-ups failed", connectFailureLevel()))
        wxLogGeneric(connectFailureLevel(), "%s", failure);
}

wxString TCPTransport::runTlsSetUp(bool reverse)
{
    const char* const prefix = reverse ? "Reverse SSL " : "";
    auto failed = [&](const char* format, int r) {
        lastSslError.store(r, std::memory_order_release);
        return stepFailure((wxString(prefix) + format).utf8_str(), r, host, port);
    };

    int r = mbedtls_ctr_drbg_seed(&tls->ctrDrbg, mbedtls_entropy_func, &tls->entropy, nullptr, 0);
    if (r != 0)
        return failed("Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s", r);

    if (reverse) {
        wxMutexLocker lock(fdMutex);
        tls->net.fd = fd.load(std::memory_order_acquire);
    } else {
        int s = -1;
        r = connectWithTimeout(&s, hostForResolver(host).utf8_str(), wxString::Format("%d", port).utf8_str(),
                               ConnectProtocol::Tcp, connectTimeoutMs);
        {
            // Kept even after a failed wait: freeSSL closes it.
            wxMutexLocker lock(fdMutex);
            tls->net.fd = s;
        }
        // A close() that came before the socket was stored could not shut it down.
        if (r == 0 && isClosing())
            r = MBEDTLS_ERR_NET_CONNECT_FAILED;
        if (r != 0)
            return failed("Error -0x%04x calling ssl net connect to %s:%d, %s", r);
    }

    r = mbedtls_net_set_block(&tls->net);
    if (r != 0)
        return failed("Error -0x%04x setting ssl blocking when connect to %s:%d, %s", r);

    wxMutexLocker lock(tlsMutex);
    r = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0)
        return failed("Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s", r);
    // The server's certificate must chain to the configured CA; its name is not compared.
    mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_verify(&tls->conf, ignorePeerName, nullptr);
    mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->ctrDrbg);
    mbedtls_ssl_conf_read_timeout(&tls->conf, sslReadTimeoutMs);

    r = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
    if (r == 0 && !hostIsAddress(host))
        r = mbedtls_ssl_set_hostname(&tls->ssl, host.utf8_str());
    if (r != 0)
        return failed("Error -0x%04x calling ssl setup when connecting to %s:%d, %s", r);
    mbedtls_ssl_set_bio(&tls->ssl, &tls->net, sendNoWait, receiveNoWait, receiveWithTimeout);

    for (;;) {
        r = mbedtls_ssl_handshake(&tls->ssl);
        if (r == 0)
            break;
        if ((r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) || isClosing())
            return failed("Error -0x%04x during SSL handshake when connecting to %s:%d, %s", r);
        mbedtls_ssl_conf_read_timeout(&tls->conf, sslHandshakeRetryTimeoutMs);
        pollfd p{tls->net.fd, short(r == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
        poll(&p, 1, int(sslHandshakeRetryTimeoutMs));
    }
    // From here on reads never wait inside the library (see sslRead).
    mbedtls_ssl_set_bio(&tls->ssl, &tls->net, sendNoWait, receiveNoWait, nullptr);
    handshakeDone.store(true, std::memory_order_release);
    return wxString();
}

void TCPTransport::waitForSocket(bool writable, uint32_t timeoutMs)
{
    pollfd p{tls->net.fd, short(writable ? POLLOUT : POLLIN), 0};
    poll(&p, 1, int(timeoutMs));
}

template <typename Step>
int TCPTransport::retryTls(Step step, bool timeoutWaits)
{
    if (!tlsReady()) {
        errno = ENOTCONN;
        return isClosing() ? 0 : -1;
    }
    for (;;) {
        int r;
        {
            wxMutexLocker lock(tlsMutex);
            r = step();
        }
        if (isClosing()) {
            if (r < 0)
                lastSslError.store(r, std::memory_order_release);
            return 0;
        }
        if (r >= 0)
            return r;
        if (r == MBEDTLS_ERR_SSL_WANT_READ || (timeoutWaits && r == MBEDTLS_ERR_SSL_TIMEOUT)) {
            // Waits outside the lock so the other direction can go on meanwhile; close()
            // wakes it.
            waitForSocket(false, sslReadTimeoutMs);
            continue;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            waitForSocket(true, sslReadTimeoutMs);
            continue;
        }
        lastSslError.store(r, std::memory_order_release);
        errno = errnoForTlsResult(r);
        return r;
    }
}

int TCPTransport::sslRead(uint8_t* buffer, uint32_t count)
{
    return retryTls([&] { return mbedtls_ssl_read(&tls->ssl, buffer, count); }, true);
}

int TCPTransport::sslWrite(const uint8_t* data, uint32_t count)
{
    return retryTls([&] { return mbedtls_ssl_write(&tls->ssl, data, count); }, false);
}

void TCPTransport::sendCloseNotify()
{
    // Before the handshake there is no session to close; the shutdown ends a handshake.
    if (!tlsReady())
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseNotifyWaitMs);
    for (;;) {
        int r;
        {
            wxMutexLocker lock(tlsMutex);
            if (!tls)
                return;
            r = mbedtls_ssl_close_notify(&tls->ssl);
        }
        // A peer that never reads must not hold the close up for good.
        if ((r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) ||
            std::chrono::steady_clock::now() > deadline)
            return;
        waitForSocket(r == MBEDTLS_ERR_SSL_WANT_WRITE, 100);
    }
}

int TCPTransport::streamSocket()
{
    wxMutexLocker lock(fdMutex);
    if (ssl && tls && tls->net.fd != -1)
        return tls->net.fd;
    return fd.load(std::memory_order_acquire);
}

void TCPTransport::releaseTlsDescriptorLocked(int plainFd)
{
    if (!tls || tls->net.fd == -1)
        return;
    // A reverse connection's socket is `fd` itself, closed once by the caller.
    if (tls->net.fd != plainFd)
        ::close(tls->net.fd);
    tls->net.fd = -1;
}

void TCPTransport::freeTlsLocked()
{
    releaseTlsDescriptorLocked(fd.load(std::memory_order_acquire));
    handshakeDone.store(false, std::memory_order_release);
    tls.reset();
}

void TCPTransport::freeSSL()
{
    if (!ssl)
        return;
    wxMutexLocker tlsLock(tlsMutex);
    wxMutexLocker fdLock(fdMutex);
    freeTlsLocked();
}

wxString TCPTransport::getPeerCertificateInfo()
{
    if (!ssl)
        return wxString();
    wxMutexLocker lock(tlsMutex);
    if (!tls)
        return wxString();
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&tls->ssl);
    if (!peer)
        return wxString();
    char text[1024] = {};
    const int r = mbedtls_x509_crt_info(text, sizeof(text), "", peer);
    if (r < 0)
        return wxString::Format("Error %d getting peer certificate details", r);
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return wxString::FromUTF8(text);
}
