// The reasons added to TLS failure lines: one row per branch, from the facts the
// transport gathers (the real servers in TlsTransportTest show the facts are gathered).
#include "connection/TlsFailureReason.h"

#include <gtest/gtest.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

namespace {

const std::string kWantsCertificate = "the server wants a client certificate: name one in /General/SSLClientCert";

TlsFailureFacts alert(int alert, bool requested, bool certificateSet)
{
    TlsFailureFacts f;
    f.result = MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE;
    f.alert = alert;
    f.certificateRequested = requested;
    f.clientCertificateSet = certificateSet;
    return f;
}

TEST(TlsFailureReason, OneRowPerBranch)
{
    struct Case {
        const char* name;
        TlsFailureFacts facts;
        std::string reason;
    };
    TlsFailureFacts chain;
    chain.result = MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    chain.certificates = {{1, "CN=inter", MBEDTLS_X509_BADCERT_EXPIRED},
                          {0, "CN=hub", MBEDTLS_X509_BADCERT_FUTURE | MBEDTLS_X509_BADCERT_BAD_MD}};
    chain.verifyFlags = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE | MBEDTLS_X509_BADCERT_BAD_MD;
    TlsFailureFacts flagsOnly;
    flagsOnly.result = MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    flagsOnly.verifyFlags = MBEDTLS_X509_BADCERT_REVOKED;
    TlsFailureFacts reset;
    reset.result = MBEDTLS_ERR_NET_CONN_RESET;
    reset.certificateRequested = true;
    TlsFailureFacts resetWithCertificate = reset;
    resetWithCertificate.clientCertificateSet = true;
    TlsFailureFacts split;
    split.result = MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
    split.handshakeType = 11;
    split.handshakeLength = 9000;
    split.inputLimit = 16384;
    TlsFailureFacts tooBig = split;
    tooBig.handshakeType = 13;
    tooBig.handshakeLength = 20000;
    TlsFailureFacts curve;
    curve.result = MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE;
    curve.serverCurve = "secp192r1";
    TlsFailureFacts strongDhe;
    strongDhe.result = MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE;
    strongDhe.dhePrimeBits = 2048;
    TlsFailureFacts sslv3;
    sslv3.result = MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION;
    sslv3.serverMinorVersion = MBEDTLS_SSL_MINOR_VERSION_0;
    TlsFailureFacts readTimeout;
    readTimeout.result = MBEDTLS_ERR_SSL_TIMEOUT;
    readTimeout.deadlineMs = 30000;
    TlsFailureFacts deadline = readTimeout;
    deadline.deadlinePassed = true;

    const Case cases[] = {
        {"chainLeafFirst", chain,
         "server certificate CN=hub: not yet valid, bad signature hash (signed with a hash this client does not "
         "accept, such as SHA-1); CA certificate CN=inter: expired"},
        {"flagsWithoutCertificate", flagsOnly, "certificate chain: revoked"},
        {"handshakeFailureAfterRequest", alert(MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, true, false),
         "the server sent the alert handshake_failure: " + kWantsCertificate},
        {"certificateRequiredAfterRequest", alert(116, true, false),
         "the server sent the alert certificate_required: " + kWantsCertificate},
        {"unknownCaForOurCertificate", alert(MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA, true, true),
         "the server sent the alert unknown_ca: the server refused the client certificate named in "
         "/General/SSLClientCert"},
        {"internalError", alert(MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR, false, false),
         "the server sent the alert internal_error: the server failed on its side"},
        {"alertWithoutMeaning", alert(MBEDTLS_SSL_ALERT_MSG_UNRECOGNIZED_NAME, false, false),
         "the server sent the alert unrecognized_name"},
        {"alertWithoutName", alert(200, false, false), "the server sent the alert alert 200"},
        {"alertNotRead", alert(-1, false, false), ""},
        {"resetAfterRequest", reset,
         "the server closed the connection after asking for a client certificate; " + kWantsCertificate},
        {"resetWithCertificate", resetWithCertificate, ""},
        {"splitMessage", split, "the server split a handshake message across records, which this client cannot join"},
        {"messageTooBig", tooBig, "the server's handshake message (20000 bytes) is larger than the 16384 bytes this "
                                  "client accepts"},
        {"curveRefused", curve, "the server chose the elliptic curve secp192r1, which this client does not accept"},
        {"dheLargeEnough", strongDhe, ""},
        {"sslv3", sslv3, "the server speaks only SSL 3.0; this client needs TLS 1.2"},
        {"readTimeout", readTimeout, ""},
        {"deadline", deadline, "the handshake did not finish within 30 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tlsFailureReason(c.facts).utf8_string(), c.reason);
    }
}

}  // namespace
