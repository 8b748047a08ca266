/*
 * Turns the facts gathered after a failed TLS step into a readable reason to follow the library's
 * own text. tlsFailureReason switches on the library result and builds the reason from the
 * certificate flags, the server's alert, the version it spoke, an oversized or split message, the
 * key-exchange parameters, or the waits that ran out. It returns "" when nothing more is known.
 * The flag and alert tables turn numbers into words, and certificateFlagsInWords and tlsAlertName
 * also serve code outside this file.
 */
#include "connection/TlsFailureReason.h"

#include "connection/TlsPolicy.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

#include <algorithm>

namespace {

// Quoted in the advice texts so the reader knows which configuration key to change.
const char* const kClientCertSetting = "/General/SSLClientCert";
// Shared by alertMeaning and the closed-connection case, both of which apply only once the
// handshake is over.
const char* const kRenegotiationRefused =
    "the server asked to renegotiate the session and this client does not renegotiate";
// Fixed text shown when the server accepts nothing offered; it is not built from TlsPolicy, so a
// change to the policy needs a matching change here.
const char* const kOffered = "TLS 1.2 with ECDHE or DHE key exchange, AES-GCM, ChaCha20-Poly1305 or AES-CBC, "
                             "groups x25519, secp256r1, secp384r1, secp521r1 or brainpool, "
                             "signatures RSA PKCS#1 v1.5 or ECDSA with SHA-2 (no RSA-PSS, no Ed25519)";

struct FlagWords {
    uint32_t flag;
    const char* words;
};

// Rows are read in order, so this order is the order of the words. The key-usage row covers three
// flags, so any of them adds its phrase once. A flag with no row adds nothing, and
// verificationReason relies on that.
const FlagWords kFlagWords[] = {
    {MBEDTLS_X509_BADCERT_EXPIRED, "expired"},
    {MBEDTLS_X509_BADCERT_FUTURE, "not yet valid"},
    {MBEDTLS_X509_BADCERT_NOT_TRUSTED,
     "not trusted (no chain to a CA in /General/SSLCAFile: issued by another CA, self-signed, or the server does "
     "not send its intermediate CA)"},
    {MBEDTLS_X509_BADCERT_REVOKED, "revoked"},
    {MBEDTLS_X509_BADCERT_BAD_KEY, "key too weak (RSA below 2048 bits, or an elliptic curve this client does not accept)"},
    {MBEDTLS_X509_BADCERT_BAD_MD, "bad signature hash (signed with a hash this client does not accept, such as SHA-1)"},
    {MBEDTLS_X509_BADCERT_BAD_PK, "signed with a key type this client does not accept"},
    {MBEDTLS_X509_BADCERT_KEY_USAGE | MBEDTLS_X509_BADCERT_EXT_KEY_USAGE | MBEDTLS_X509_BADCERT_NS_CERT_TYPE,
     "not issued for a TLS server (key usage)"},
    {MBEDTLS_X509_BADCERT_CN_MISMATCH, "name mismatch"},
    {MBEDTLS_X509_BADCERT_MISSING, "missing"},
    {MBEDTLS_X509_BADCERT_SKIP_VERIFY, "not verified"},
    {MBEDTLS_X509_BADCERT_OTHER, "refused"},
};

struct AlertName {
    int alert;
    const char* name;
};

// Searched linearly by tlsAlertName; a number not listed comes out as "alert N".
const AlertName kAlertNames[] = {
    {MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY, "close_notify"},
    {MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE, "unexpected_message"},
    {MBEDTLS_SSL_ALERT_MSG_BAD_RECORD_MAC, "bad_record_mac"},
    {MBEDTLS_SSL_ALERT_MSG_DECRYPTION_FAILED, "decryption_failed"},
    {MBEDTLS_SSL_ALERT_MSG_RECORD_OVERFLOW, "record_overflow"},
    {MBEDTLS_SSL_ALERT_MSG_DECOMPRESSION_FAILURE, "decompression_failure"},
    {MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, "handshake_failure"},
    {MBEDTLS_SSL_ALERT_MSG_NO_CERT, "no_certificate"},
    {MBEDTLS_SSL_ALERT_MSG_BAD_CERT, "bad_certificate"},
    {MBEDTLS_SSL_ALERT_MSG_UNSUPPORTED_CERT, "unsupported_certificate"},
    {MBEDTLS_SSL_ALERT_MSG_CERT_REVOKED, "certificate_revoked"},
    {MBEDTLS_SSL_ALERT_MSG_CERT_EXPIRED, "certificate_expired"},
    {MBEDTLS_SSL_ALERT_MSG_CERT_UNKNOWN, "certificate_unknown"},
    {MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER, "illegal_parameter"},
    {MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA, "unknown_ca"},
    {MBEDTLS_SSL_ALERT_MSG_ACCESS_DENIED, "access_denied"},
    {MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR, "decode_error"},
    {MBEDTLS_SSL_ALERT_MSG_DECRYPT_ERROR, "decrypt_error"},
    {MBEDTLS_SSL_ALERT_MSG_EXPORT_RESTRICTION, "export_restriction"},
    {MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION, "protocol_version"},
    {MBEDTLS_SSL_ALERT_MSG_INSUFFICIENT_SECURITY, "insufficient_security"},
    {MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR, "internal_error"},
    {MBEDTLS_SSL_ALERT_MSG_INAPROPRIATE_FALLBACK, "inappropriate_fallback"},
    {MBEDTLS_SSL_ALERT_MSG_USER_CANCELED, "user_canceled"},
    {MBEDTLS_SSL_ALERT_MSG_NO_RENEGOTIATION, "no_renegotiation"},
    {MBEDTLS_SSL_ALERT_MSG_UNSUPPORTED_EXT, "unsupported_extension"},
    {MBEDTLS_SSL_ALERT_MSG_UNRECOGNIZED_NAME, "unrecognized_name"},
    {MBEDTLS_SSL_ALERT_MSG_UNKNOWN_PSK_IDENTITY, "unknown_psk_identity"},
    {116, "certificate_required"},
    {MBEDTLS_SSL_ALERT_MSG_NO_APPLICATION_PROTOCOL, "no_application_protocol"},
};

// Alerts that blame a certificate; alertMeaning treats them, like handshake_failure, as a refusal
// of the client certificate when the server had asked for one.
bool isCertificateAlert(int alert)
{
    switch (alert) {
    case MBEDTLS_SSL_ALERT_MSG_NO_CERT:
    case MBEDTLS_SSL_ALERT_MSG_BAD_CERT:
    case MBEDTLS_SSL_ALERT_MSG_UNSUPPORTED_CERT:
    case MBEDTLS_SSL_ALERT_MSG_CERT_REVOKED:
    case MBEDTLS_SSL_ALERT_MSG_CERT_EXPIRED:
    case MBEDTLS_SSL_ALERT_MSG_CERT_UNKNOWN:
    case MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA:
    case MBEDTLS_SSL_ALERT_MSG_ACCESS_DENIED:
    case 116:
        return true;
    default:
        return false;
    }
}

wxString wantsClientCertificate()
{
    return wxString::Format("the server wants a client certificate: name one in %s", kClientCertSetting);
}

// What an alert from the server usually means here, "" when its name says enough.
wxString alertMeaning(const TlsFailureFacts& f)
{
    // After the handshake, a refused renegotiation explains any alert. Otherwise only
    // internal_error, bad_record_mac and decrypt_error go on to the checks below, the certificate
    // ones included.
    if (f.handshakeDone) {
        // No handshake is under way, so no handshake reason fits; a server that asked to
        // renegotiate and was refused ends the connection with an alert of its choice.
        if (f.renegotiationAsked)
            return kRenegotiationRefused;
        switch (f.alert) {
        case MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR:
        case MBEDTLS_SSL_ALERT_MSG_BAD_RECORD_MAC:
        case MBEDTLS_SSL_ALERT_MSG_DECRYPT_ERROR:
            break;
        default:
            return wxString();
        }
    }
    // A server that asked for a certificate and got none may answer with any of several
    // alerts, and may close before its first one is read: the request decides.
    if (f.certificateRequested && !f.clientCertificateSet)
        return wantsClientCertificate();
    // Reached only when a certificate was set. Tested before the generic handshake_failure meaning
    // further down, so a server that asked for a certificate and then sent handshake_failure
    // blames the certificate, not the offer.
    if (f.certificateRequested &&
        (f.alert == MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE || isCertificateAlert(f.alert)))
        return wxString::Format("the server refused the client certificate named in %s", kClientCertSetting);
    switch (f.alert) {
    case MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION:
        return "the server needs a TLS version this client does not speak (it speaks TLS 1.2 only)";
    case MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE:
    case MBEDTLS_SSL_ALERT_MSG_INSUFFICIENT_SECURITY:
        return wxString::Format("the server accepts nothing this client offers (%s)", kOffered);
    case MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR:
        return "the server failed on its side";
    case MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR:
    case MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER:
    case MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE:
        return "the server could not take a message of this client";
    case MBEDTLS_SSL_ALERT_MSG_BAD_RECORD_MAC:
    case MBEDTLS_SSL_ALERT_MSG_DECRYPT_ERROR:
        return "the two sides' keys did not agree (a broken server or a damaged stream)";
    default:
        return wxString();
    }
}

// "5 s", or "300 ms" for a time that is not whole seconds.
wxString duration(uint32_t ms)
{
    // 5000 gives "5 s", 1500 gives "1500 ms", and 0 gives "0 s".
    return ms % 1000 == 0 ? wxString::Format("%u s", unsigned(ms / 1000)) : wxString::Format("%u ms", unsigned(ms));
}

wxString versionName(int minor)
{
    // Called only with a minor version below MINOR_VERSION_3. Any other value still prints as
    // "version 3.N".
    switch (minor) {
    case MBEDTLS_SSL_MINOR_VERSION_0:
        return "SSL 3.0";
    case MBEDTLS_SSL_MINOR_VERSION_1:
        return "TLS 1.0";
    case MBEDTLS_SSL_MINOR_VERSION_2:
        return "TLS 1.1";
    default:
        return wxString::Format("version 3.%d", minor);
    }
}

wxString verificationReason(const TlsFailureFacts& f)
{
    // Sorted on a copy so the server certificate (depth 0) comes first. Being stable, the sort
    // keeps entries of equal depth in the order they were added. For example, depths 2 then 0 read
    // as the server, then the CA.
    std::vector<TlsFailureFacts::Certificate> chain = f.certificates;
    std::stable_sort(chain.begin(), chain.end(),
                     [](const TlsFailureFacts::Certificate& a, const TlsFailureFacts::Certificate& b) {
                         return a.depth < b.depth;
                     });
    wxString text;
    uint32_t named = 0;
    // Entries without flags add nothing; `named` collects the flags already told for a
    // certificate.
    for (const TlsFailureFacts::Certificate& c : chain) {
        if (!c.flags)
            continue;
        if (!text.empty())
            text += "; ";
        text += wxString::Format("%s %s: %s", c.depth == 0 ? "server certificate" : "CA certificate",
                                 wxString::FromUTF8(c.subject), certificateFlagsInWords(c.flags));
        named |= c.flags;
    }
    // Flags in the overall result that no certificate carried, told once. For example, verifyFlags
    // EXPIRED|NOT_TRUSTED with a depth-0 entry holding EXPIRED leaves NOT_TRUSTED, so "certificate
    // chain: not trusted (...)" is appended. Flags with no words are dropped.
    const uint32_t rest = f.verifyFlags & ~named;
    if (rest && certificateFlagsInWords(rest) != "") {
        if (!text.empty())
            text += "; ";
        text += "certificate chain: " + certificateFlagsInWords(rest);
    }
    return text;
}

}  // namespace

wxString tlsAlertName(int alert)
{
    // The first matching row wins.
    for (const AlertName& a : kAlertNames)
        if (a.alert == alert)
            return a.name;
    return wxString::Format("alert %d", alert);
}

wxString certificateFlagsInWords(uint32_t flags)
{
    wxString text;
    // Flags 0, or only flags with no row, give "".
    for (const FlagWords& w : kFlagWords) {
        if (!(flags & w.flag))
            continue;
        if (!text.empty())
            text += ", ";
        text += w.words;
    }
    return text;
}

wxString tlsFailureReason(const TlsFailureFacts& f)
{
    // An empty result means the caller shows the library's text alone.
    switch (f.result) {
    case MBEDTLS_ERR_X509_CERT_VERIFY_FAILED:
    case MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE:
        // The second: a chain that verified but whose key usage does not fit a server.
        return verificationReason(f);
    case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
        // A negative alert is taken as no alert read, so there is nothing to name.
        if (f.alert < 0)
            return wxString();
        {
            const wxString meaning = alertMeaning(f);
            return "the server sent the alert " + tlsAlertName(f.alert) + (meaning.empty() ? "" : ": " + meaning);
        }
    case MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION:
        // Below MINOR_VERSION_3 the older version is named. A negative version, meaning unknown,
        // or a higher one gets the generic text.
        if (f.serverMinorVersion >= 0 && f.serverMinorVersion < MBEDTLS_SSL_MINOR_VERSION_3)
            return "the server speaks only " + versionName(f.serverMinorVersion) + "; this client needs TLS 1.2";
        return "the server needs a TLS version this client does not speak (it speaks TLS 1.2 only)";
    case MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE:
        // handshakeLength stays 0 unless failureFacts saw a handshake message longer than its
        // record. That message is then either over inputLimit or split across records.
        if (f.handshakeLength == 0)
            return wxString();
        if (f.handshakeLength > f.inputLimit)
            return wxString::Format("the server's %s (%zu bytes) is larger than the %zu bytes this client accepts",
                                    f.handshakeType == 11 ? "certificate chain" : "handshake message",
                                    f.handshakeLength, f.inputLimit);
        return "the server split a handshake message across records, which this client cannot join";
    case MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE:
        // dhePrimeBits 0 means no prime was read. A 1024-bit prime below kMinDhBits reads "has
        // 1024 bits; this client needs at least" followed by kMinDhBits.
        if (f.dhePrimeBits && f.dhePrimeBits < TlsPolicy::kMinDhBits)
            return wxString::Format("the server's DHE group has %u bits; this client needs at least %u",
                                    f.dhePrimeBits, TlsPolicy::kMinDhBits);
        if (f.serverCurve)
            return wxString::Format("the server chose the elliptic curve %s, which this client does not accept",
                                    f.serverCurve);
        return wxString();
    case MBEDTLS_ERR_SSL_TIMEOUT:
        // The whole-handshake deadline comes first. Otherwise readWaitMs is the last single read's
        // wait, where 0 means no read waited. bytesReceived tells a silent server from one that
        // stopped part-way.
        if (f.deadlinePassed)
            return "the handshake did not finish within " + duration(f.deadlineMs);
        if (f.readWaitMs == 0)
            return wxString();
        return f.bytesReceived == 0 ? "the server sent nothing within " + duration(f.readWaitMs)
                                    : "the server stopped answering: nothing more within " + duration(f.readWaitMs);
    case MBEDTLS_ERR_NET_CONN_RESET:
    case MBEDTLS_ERR_SSL_CONN_EOF:
    case MBEDTLS_ERR_NET_RECV_FAILED:
        // After the handshake, only a refused renegotiation explains a close. Before it, a
        // certificate request with none set explains it.
        if (f.handshakeDone)
            return f.renegotiationAsked ? wxString("the server closed the connection: ") + kRenegotiationRefused
                                        : wxString();
        if (f.certificateRequested && !f.clientCertificateSet)
            return "the server closed the connection after asking for a client certificate; " +
                   wantsClientCertificate();
        return wxString();
    default:
        return wxString();
    }
}
