// The TLS half of TCPTransport: loading the client certificate, key and CA chain, the TLS
// connect, the set-up on a socket a server opened, the read and write loops, the close
// notification and the release of the TLS state.
#include "connection/TCPTransport.h"
#include "app/ThreadLog.h"

#include "app/LocalApplication.h"
#include "connection/ClientKeyPasswordCache.h"
#include "connection/PasswordRendezvous.h"
#include "connection/TlsPolicy.h"
#include "connection/TlsState.h"
#include "app/UniqueFd.h"
#include "app/WholeFile.h"
#include "resources/Resources.h"

#include <mbedtls/error.h>
#include <wx/log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// A failure of one set-up step: `format` takes the code, host, port and library text;
// `detail`, when given, follows the library text in parentheses.
wxString stepFailure(const char* format, int result, const wxString& host, int port,
                     const wxString& detail = wxString())
{
    return wxString::Format(format, magnitude(result), host, port,
                            detail.empty() ? tlsErrorText(result) : tlsErrorText(result) + " (" + detail + ")");
}

// Reads the certificate or key file `path` a setting names, walked as the configuration's
// path is (a link of another user is not followed) and only when it is a regular file of
// a bounded size, never waiting at its open. "" with `bytes`, or "F is not read: REASON"
// for the step's failure text: not logged here, as the failure text of a reverse peer's
// set-up goes out through the peers' throttle. `length` is what the library's own file
// loader passes with the bytes (which keep a NUL after them): one more than the file for
// PEM text.
wxString loadSettingFile(const std::string& path, std::string& bytes, size_t& length)
{
    std::string why;
    if (WholeFile::readRegular(path, bytes, why) != 0)
        return wxString::Format("%s is not read: %s", wxString::FromUTF8(path), wxString::FromUTF8(why));
    length = bytes.size() + (strstr(bytes.c_str(), "-----BEGIN ") ? 1 : 0);
    return wxString();
}

// The stream's I/O for the TLS library, on the transport's TlsState. Sends never wait: a
// full socket is "want write" and the caller waits outside tlsMutex. Data reads never
// wait either; handshake reads wait up to the configured read time-out, and never past
// the handshake's deadline.
int socketOf(void* context)
{
    return static_cast<TlsState*>(context)->net.fd;
}

// After the handshake this client sends an alert of its own to refuse a server's request
// to renegotiate (renegotiation is off), to close (close_notify), or when it fails itself
// (a record that fails its check, say). Only the refusal counts: it is the answer to the
// record just read, the server's HelloRequest (the alert itself is encrypted by now). The
// message must have been parsed as one, a bare 4-byte handshake header, as the library
// itself tells a HelloRequest: after a record that failed its check the fields of the
// last record read are left as they were.
void noteAlertAfterHandshake(TlsState& state)
{
    const mbedtls_ssl_context& ssl = state.ssl;
    const size_t helloRequestLength = 4;
    if (ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER && ssl.out_msgtype == MBEDTLS_SSL_MSG_ALERT &&
        ssl.in_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE && ssl.in_msg && ssl.in_msglen >= 1 &&
        ssl.in_hslen == helloRequestLength && ssl.in_msg[0] == MBEDTLS_SSL_HS_HELLO_REQUEST)
        state.renegotiationAsked = true;
}

int sendNoWait(void* context, const unsigned char* data, size_t count)
{
    const int s = socketOf(context);
    if (s < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    noteAlertAfterHandshake(*static_cast<TlsState*>(context));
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
    if (n >= 0) {
        static_cast<TlsState*>(context)->bytesReceived += size_t(n);
        return int(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

// Milliseconds left before the handshake's deadline (0 once it has passed), at most
// `limitMs` (0: no limit of its own).
uint32_t handshakeWaitMs(TlsState& state, uint32_t limitMs)
{
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (now >= state.handshakeDeadline) {
        state.deadlinePassed = true;
        return 0;
    }
    if (state.handshakeDeadline == steady_clock::time_point::max())
        return limitMs;
    const auto left = uint64_t(ceil<milliseconds>(state.handshakeDeadline - now).count());
    return uint32_t(limitMs ? std::min<uint64_t>(left, limitMs) : std::min<uint64_t>(left, UINT32_MAX));
}

int receiveWithTimeout(void* context, unsigned char* buffer, size_t count, uint32_t timeoutMs)
{
    TlsState& state = *static_cast<TlsState*>(context);
    const int s = state.net.fd;
    if (s < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    const uint32_t waitMs = handshakeWaitMs(state, timeoutMs);
    if (state.deadlinePassed)
        return MBEDTLS_ERR_SSL_TIMEOUT;
    state.lastReadWaitMs = waitMs;
    pollfd p{s, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, waitMs ? int(std::min<uint32_t>(waitMs, INT32_MAX)) : -1);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
        handshakeWaitMs(state, 0);
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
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

// Notes each certificate of the server's chain that fails verification, for the failure
// text. No server name is set, so the name in a hub's certificate is never compared
// with the host (hubs name themselves; a reverse connection's host is only its source
// address): the chain must verify against the CA, and every failure stays.
int noteRefusedCertificate(void* context, mbedtls_x509_crt* certificate, int depth, uint32_t* flags)
{
    TlsState& state = *static_cast<TlsState*>(context);
    char subject[256] = {};
    const bool named = mbedtls_x509_dn_gets(subject, sizeof(subject), &certificate->subject) > 0;
    // The server's own subject, for a refusal after the chain verified (key usage).
    if (depth == 0)
        state.serverSubject = named ? subject : "";
    if (*flags == 0)
        return 0;
    TlsFailureFacts::Certificate refused;
    refused.depth = depth;
    refused.flags = *flags;
    if (named)
        refused.subject = subject;
    state.refusedCertificates.push_back(refused);
    return 0;
}

// The ServerKeyExchange message in `message` (header included, `length` bytes): the
// bits of a DHE prime, or the named curve of ECDHE parameters.
void readServerKeyExchange(const unsigned char* message, size_t length, bool dhe, TlsFailureFacts& facts)
{
    const size_t header = 4;
    if (length < header + 3 || message[0] != MBEDTLS_SSL_HS_SERVER_KEY_EXCHANGE)
        return;
    const unsigned char* body = message + header;
    if (dhe) {
        const size_t primeLength = size_t(body[0]) << 8 | body[1];
        if (primeLength == 0 || header + 2 + primeLength > length)
            return;
        const unsigned char* prime = body + 2;
        size_t skip = 0;
        while (skip < primeLength && prime[skip] == 0)
            ++skip;
        if (skip == primeLength)
            return;
        unsigned bits = unsigned(primeLength - skip - 1) * 8;
        for (unsigned top = prime[skip]; top; top >>= 1)
            ++bits;
        facts.dhePrimeBits = bits;
        return;
    }
    const unsigned char kNamedCurve = 3;
    if (body[0] != kNamedCurve)
        return;
    const mbedtls_ecp_curve_info* curve = mbedtls_ecp_curve_info_from_tls_id(uint16_t(body[1] << 8 | body[2]));
    if (curve && !TlsPolicy::groupAccepted(curve->grp_id))
        facts.serverCurve = curve->name;
}

// What the library knew right after `result` failed on `state` (tlsMutex held).
TlsFailureFacts failureFacts(TlsState& state, int result)
{
    const mbedtls_ssl_context& ssl = state.ssl;
    TlsFailureFacts facts;
    facts.result = result;
    facts.certificates = state.refusedCertificates;
    facts.verifyFlags = mbedtls_ssl_get_verify_result(&ssl);
    if (facts.verifyFlags == uint32_t(-1))
        facts.verifyFlags = 0;
    facts.certificateRequested = ssl.client_auth != 0;
    facts.clientCertificateSet = state.clientCertificateSet;
    facts.serverMinorVersion = ssl.minor_ver;
    facts.inputLimit = MBEDTLS_SSL_IN_CONTENT_LEN;
    facts.deadlinePassed = state.deadlinePassed;
    facts.bytesReceived = state.bytesReceived;
    facts.readWaitMs = state.lastReadWaitMs;
    facts.renegotiationAsked = state.renegotiationAsked;
    if (result == MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE && !state.serverSubject.empty()) {
        // Flags the chain's verification did not set (key usage) are the server's own.
        uint32_t named = 0;
        for (const TlsFailureFacts::Certificate& c : facts.certificates)
            named |= c.flags;
        if (facts.verifyFlags & ~named)
            facts.certificates.push_back({0, state.serverSubject, facts.verifyFlags & ~named});
    }
    if (!ssl.in_msg)
        return facts;
    if (result == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE && ssl.in_msgtype == MBEDTLS_SSL_MSG_ALERT &&
        ssl.in_msglen >= 2)
        facts.alert = ssl.in_msg[1];
    if (result == MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE && ssl.in_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE &&
        ssl.in_msglen >= 4 && ssl.in_hslen > ssl.in_msglen) {
        facts.handshakeType = ssl.in_msg[0];
        facts.handshakeLength = ssl.in_hslen;
    }
    if (result == MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE && ssl.in_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE &&
        ssl.session_negotiate) {
        const mbedtls_ssl_ciphersuite_t* suite = mbedtls_ssl_ciphersuite_from_id(ssl.session_negotiate->ciphersuite);
        if (suite)
            readServerKeyExchange(ssl.in_msg, std::min(ssl.in_msglen, ssl.in_hslen),
                                  suite->key_exchange == MBEDTLS_KEY_EXCHANGE_DHE_RSA, facts);
    }
    return facts;
}

// The library's text for `result` and, when it knows more, why; `deadlineMs` is the
// handshake's time limit, 0 once the handshake is over.
wxString describeFailure(TlsState& state, int result, uint32_t deadlineMs)
{
    TlsFailureFacts facts = failureFacts(state, result);
    facts.deadlineMs = deadlineMs;
    facts.handshakeDone = deadlineMs == 0;
    const wxString reason = tlsFailureReason(facts);
    return reason.empty() ? tlsErrorText(result) : tlsErrorText(result) + "; " + reason;
}

}  // namespace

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
            if (admitPeerLine("Client certificates chosen", wxLOG_Message))
                zkLogMessage("Using ClientSSLCert at %s", path);
            return path;
        }
        from = at + 1;
    }
    wxString rest = setting;
    for (;;) {
        wxString tail;
        const wxString piece = rest.BeforeFirst(',', &tail);
        if (!piece.Contains("|")) {
            // Each reverse peer's set-up comes here: its line goes through the peers' throttle.
            if (admitPeerLine("Client certificates chosen", wxLOG_Message))
                zkLogMessage("Using ClientSSLCert at %s", piece);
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
    return settingFailed.load() ? wxLOG_Warning : wxLOG_Message;
}

wxString TCPTransport::initSSL(bool& ok)
{
    ok = false;
    settingFailed.store(false);
    freshTlsState();
    const wxString certSetting = tlsSetting("/General/SSLClientCert");
    if (!certSetting.empty()) {
        const wxString failure = loadClientCertificate(certSetting);
        if (!failure.empty())
            return failure;
    }
    const wxString failure = loadCaChain();
    ok = failure.empty();
    return failure;
}

void TCPTransport::freshTlsState()
{
    auto fresh = std::make_unique<TlsState>(this);
    wxMutexLocker tlsLock(tlsMutex);
    wxMutexLocker fdLock(fdMutex);
    freeTlsLocked();
    tls = std::move(fresh);
}

wxString TCPTransport::tlsSetting(const char* key) const
{
    return application ? application->getConfigString(key, "") : wxString();
}

wxString TCPTransport::loadClientCertificate(const wxString& certSetting)
{
    const wxString path = selectAppropriateSSLClientCert(certSetting);
    if (path.empty())
        return wxString::Format("Invalid SSLClientCert path %s", certSetting);
    // The file holds the private key too: its bytes are wiped once parsed.
    std::string file;
    size_t fileLength = 0;
    const wxString unread = loadSettingFile(path.utf8_string(), file, fileLength);
    if (!unread.empty()) {
        settingFailed.store(true);
        return stepFailure("Error -0x%04x loading client certificate when connecting to %s:%d, %s",
                           MBEDTLS_ERR_PK_FILE_IO_ERROR, host, port, unread);
    }
    // A positive result counts certificates that did not parse beside ones that did.
    const int r = mbedtls_x509_crt_parse(&tls->clientCert, reinterpret_cast<const unsigned char*>(file.c_str()),
                                         fileLength);
    const wxString failure =
        r < 0 ? stepFailure("Error -0x%04x loading client certificate when connecting to %s:%d, %s", r, host, port)
              : loadClientKey(path, file, fileLength);
    wipeSecret(file);
    return failure;
}

wxString TCPTransport::loadClientKey(const wxString& path, const std::string& file, size_t fileLength)
{
    char password[kPasswordBufferSize] = {};
    std::string cached;
    if (ClientKeyPasswordCache::instance().find(path, cached) && cached.size() < kPasswordBufferSize)
        memcpy(password, cached.c_str(), cached.size() + 1);
    wipeSecret(cached);
    wxString failure;
    for (int questions = 0;; ++questions) {
        // No password at all (not an empty one) lets the library say one is required.
        int r = mbedtls_pk_parse_key(&tls->clientKey, reinterpret_cast<const unsigned char*>(file.c_str()), fileLength,
                                     password[0] ? reinterpret_cast<const unsigned char*>(password) : nullptr,
                                     strlen(password));
        if (r == 0) {
            if (password[0])
                ClientKeyPasswordCache::instance().store(path, password);
            r = mbedtls_ssl_conf_own_cert(&tls->conf, &tls->clientCert, &tls->clientKey);
            tls->clientCertificateSet = r == 0;
            if (r != 0)
                failure = wxString::Format(
                    "Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                    magnitude(r), path, host, port, tlsErrorText(r));
            break;
        }
        // One line for the whole try, the outcome: the tries themselves are not logged.
        if (r == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
            if (questions == kMaxKeyQuestions || isClosing()) {
                failure = wxString::Format("Error: Password incorrect for client certificate %s", path);
                break;
            }
        } else if (r == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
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
    return failure;
}

wxString TCPTransport::loadCaChain()
{
    const wxString caFile = tlsSetting("/General/SSLCAFile");
    if (caFile.empty()) {
        settingFailed.store(true);
        return wxString::Format("No CA file for the TLS connection to %s:%d: set /General/SSLCAFile in the "
                                "configuration file to the CA certificates the servers are checked against",
                                host, port);
    }
    std::string ca;
    size_t caLength = 0;
    const wxString unread = loadSettingFile(caFile.utf8_string(), ca, caLength);
    const int r = unread.empty() ? mbedtls_x509_crt_parse(&tls->caChain,
                                                          reinterpret_cast<const unsigned char*>(ca.c_str()), caLength)
                                 : MBEDTLS_ERR_PK_FILE_IO_ERROR;
    if (r < 0) {
        settingFailed.store(true);
        return stepFailure("Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check the "
                           "setting /General/SSLCAFile",
                           r, host, port, unread);
    }
    mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->caChain, nullptr);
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
    // A set-up cut short by its waiting place's close is the listener's to tell.
    if (!failure.empty() && !waitingClosed() && admitPeerLine("TLS set-ups failed", connectFailureLevel()))
        zkLogGeneric(connectFailureLevel(), "%s", failure);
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
    TlsPolicy::apply(&tls->conf);
    // The server's certificate must chain to the configured CA; its name is not compared.
    mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_verify(&tls->conf, noteRefusedCertificate, tls.get());
    mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->ctrDrbg);
    mbedtls_ssl_conf_read_timeout(&tls->conf, sslReadTimeoutMs);

    r = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
    if (r != 0)
        return failed("Error -0x%04x calling ssl setup when connecting to %s:%d, %s", r);
    mbedtls_ssl_set_bio(&tls->ssl, tls.get(), sendNoWait, receiveNoWait, receiveWithTimeout);

    // One deadline for the whole handshake: a server that trickles its replies must not
    // hold the connect thread (or the listener) longer than this.
    tls->handshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(handshakeTimeoutMs);
    for (;;) {
        r = mbedtls_ssl_handshake(&tls->ssl);
        if (r == 0)
            break;
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            const uint32_t waitMs = handshakeWaitMs(*tls, sslHandshakeRetryTimeoutMs);
            if (tls->deadlinePassed)
                r = MBEDTLS_ERR_SSL_TIMEOUT;
            else if (!isClosing()) {
                mbedtls_ssl_conf_read_timeout(&tls->conf, sslHandshakeRetryTimeoutMs);
                pollfd p{tls->net.fd, short(r == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
                poll(&p, 1, int(waitMs));
                continue;
            }
        }
        lastSslError.store(r, std::memory_order_release);
        return wxString::Format("%sError -0x%04x during SSL handshake when connecting to %s:%d, %s", prefix,
                                magnitude(r), host, port, describeFailure(*tls, r, handshakeTimeoutMs));
    }
    tls->handshakeDeadline = std::chrono::steady_clock::time_point::max();
    // From here on reads never wait inside the library (see sslRead).
    mbedtls_ssl_set_bio(&tls->ssl, tls.get(), sendNoWait, receiveNoWait, nullptr);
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
        {
            wxMutexLocker lock(tlsMutex);
            lastSslErrorText = tls ? describeFailure(*tls, r, 0) : tlsErrorText(r);
        }
        lastSslError.store(r, std::memory_order_release);
        errno = errnoForTlsResult(r);
        return r;
    }
}

wxString TCPTransport::getLastSSLErrorText()
{
    wxMutexLocker lock(tlsMutex);
    return lastSslErrorText.empty() ? tlsErrorText(lastSslError.load(std::memory_order_acquire)) : lastSslErrorText;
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
