// The reasons added to TLS failure lines: one row per branch, from the facts the
// transport gathers (the real servers in TlsTransportTest show the facts are gathered).
#include "connection/TlsFailureReason.h"

#include <gtest/gtest.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

namespace {

// The advice expected whenever a certificate was requested and none is configured; several rows
// and the second test share it so their texts stay in step.
const std::string kWantsCertificate = "the server wants a client certificate: name one in /General/SSLClientCert";

// Facts for a received fatal alert: the result is the fatal-alert code, plus the alert number,
// whether the server asked for a certificate, and whether one is configured; every other field
// stays default-constructed.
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
    // The name goes to SCOPED_TRACE, so a failing row is reported by name.
    struct Case {
        const char* name;
        TlsFailureFacts facts;
        std::string reason;
    };
    // Two certificates: the CA at depth 1 is flagged expired, the leaf at depth 0 is flagged not
    // yet valid and bad hash. The expected text puts the depth-0 server certificate first,
    // although it comes second in the list.
    TlsFailureFacts chain;
    chain.result = MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    chain.certificates = {{1, "CN=inter", MBEDTLS_X509_BADCERT_EXPIRED},
                          {0, "CN=hub", MBEDTLS_X509_BADCERT_FUTURE | MBEDTLS_X509_BADCERT_BAD_MD}};
    chain.verifyFlags = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE | MBEDTLS_X509_BADCERT_BAD_MD;
    // Only the combined flags and no certificate list: the expected reason falls back to
    // "certificate chain: revoked".
    TlsFailureFacts flagsOnly;
    flagsOnly.result = MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    flagsOnly.verifyFlags = MBEDTLS_X509_BADCERT_REVOKED;
    // A reset after a certificate request gives the certificate advice when none is set; with one
    // set, the row expects an empty reason.
    TlsFailureFacts reset;
    reset.result = MBEDTLS_ERR_NET_CONN_RESET;
    reset.certificateRequested = true;
    TlsFailureFacts resetWithCertificate = reset;
    resetWithCertificate.clientCertificateSet = true;
    // With a length of 9000, under the 16384 input limit, the feature-unavailable result is
    // expected to read as a split message.
    TlsFailureFacts split;
    split.result = MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
    split.handshakeType = 11;
    split.handshakeLength = 9000;
    split.inputLimit = 16384;
    // Changing the type and raising the length to 20000, above inputLimit, makes the expected text
    // quote both 20000 and 16384.
    TlsFailureFacts tooBig = split;
    tooBig.handshakeType = 13;
    tooBig.handshakeLength = 20000;
    TlsFailureFacts curve;
    curve.result = MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE;
    curve.serverCurve = "secp192r1";
    // A 2048-bit DHE prime meets the limit, so this key-exchange failure expects no reason.
    TlsFailureFacts strongDhe;
    strongDhe.result = MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE;
    strongDhe.dhePrimeBits = 2048;
    // Minor version 0 is expected to read as SSL 3.0.
    TlsFailureFacts sslv3;
    sslv3.result = MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION;
    sslv3.serverMinorVersion = MBEDTLS_SSL_MINOR_VERSION_0;
    // A timeout with only deadlineMs set expects no reason. The variants below add a passed
    // deadline (30000 shown as "30 s"), a wait with no bytes (5000 as "5 s"), and a wait after
    // 1200 bytes (1500 as "1500 ms").
    TlsFailureFacts readTimeout;
    readTimeout.result = MBEDTLS_ERR_SSL_TIMEOUT;
    readTimeout.deadlineMs = 30000;
    TlsFailureFacts deadline = readTimeout;
    deadline.deadlinePassed = true;
    TlsFailureFacts silent = readTimeout;
    silent.readWaitMs = 5000;
    TlsFailureFacts stalled = silent;
    stalled.bytesReceived = 1200;
    stalled.readWaitMs = 1500;
    // The alert comes after the handshake, once the server asked to renegotiate. lateAlert clears
    // that flag and expects only the bare alert name; lateMacAlert swaps in bad_record_mac and
    // expects the key-disagreement reason.
    TlsFailureFacts renegotiation = alert(MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, false, false);
    renegotiation.handshakeDone = true;
    renegotiation.renegotiationAsked = true;
    TlsFailureFacts lateAlert = renegotiation;
    lateAlert.renegotiationAsked = false;
    TlsFailureFacts lateMacAlert = lateAlert;
    lateMacAlert.alert = MBEDTLS_SSL_ALERT_MSG_BAD_RECORD_MAC;
    // An EOF after a renegotiation request is put down to renegotiation even though a certificate
    // was requested. Without the request, the row expects no reason, so the certificate request is
    // not blamed after the handshake.
    TlsFailureFacts closedAfterRenegotiation;
    closedAfterRenegotiation.result = MBEDTLS_ERR_SSL_CONN_EOF;
    closedAfterRenegotiation.handshakeDone = true;
    closedAfterRenegotiation.renegotiationAsked = true;
    closedAfterRenegotiation.certificateRequested = true;
    TlsFailureFacts closedAfterHandshake = closedAfterRenegotiation;
    closedAfterHandshake.renegotiationAsked = false;
    // The extended key usage flag on the leaf is expected to read as "not issued for a TLS
    // server".
    TlsFailureFacts serverUsage;
    serverUsage.result = MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE;
    serverUsage.certificates = {{0, "CN=hub", MBEDTLS_X509_BADCERT_EXT_KEY_USAGE}};
    serverUsage.verifyFlags = MBEDTLS_X509_BADCERT_EXT_KEY_USAGE;

    // noSharedOffer and handshakeFailureAfterRequest carry the same alert and differ only in the
    // request flag, which alone picks between the two reasons.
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
        {"serverSentNothing", silent, "the server sent nothing within 5 s"},
        {"serverStopped", stalled, "the server stopped answering: nothing more within 1500 ms"},
        {"noSharedOffer", alert(MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, false, false),
         "the server sent the alert handshake_failure: the server accepts nothing this client offers (TLS 1.2 with "
         "ECDHE or DHE key exchange, AES-GCM, ChaCha20-Poly1305 or AES-CBC, groups x25519, secp256r1, secp384r1, "
         "secp521r1 or brainpool, signatures RSA PKCS#1 v1.5 or ECDSA with SHA-2 (no RSA-PSS, no Ed25519))"},
        {"renegotiationRefused", renegotiation,
         "the server sent the alert handshake_failure: the server asked to renegotiate the session and this client "
         "does not renegotiate"},
        {"handshakeAlertAfterTheHandshake", lateAlert, "the server sent the alert handshake_failure"},
        {"macAlertAfterTheHandshake", lateMacAlert,
         "the server sent the alert bad_record_mac: the two sides' keys did not agree (a broken server or a damaged "
         "stream)"},
        {"closedAfterRenegotiation", closedAfterRenegotiation,
         "the server closed the connection: the server asked to renegotiate the session and this client does not "
         "renegotiate"},
        {"closedAfterTheHandshake", closedAfterHandshake, ""},
        {"serverCertificateForClients", serverUsage, "server certificate CN=hub: not issued for a TLS server (key usage)"},
    };
    for (const Case& c : cases) {
        // The reason is compared as UTF-8, so an empty expectation checks that nothing was added.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tlsFailureReason(c.facts).utf8_string(), c.reason);
    }
}

}  // namespace

namespace {

// Which alert a server that wanted a certificate sends, and whether it is read before the
// server's close, is a race: once a certificate was asked for and none is configured,
// every alert gets the same reason; with one configured, only those about it.
TEST(TlsFailureReason, ARequestedCertificateDecidesWhateverAlertComes)
{
    // 116 is named certificate_required in the expected text of the table above.
    const int alerts[] = {MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE, MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE,
                          MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR,      MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER,
                          MBEDTLS_SSL_ALERT_MSG_BAD_CERT,          MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR,
                          116};
    for (int a : alerts) {
        SCOPED_TRACE(a);
        // The expected text takes the name from tlsAlertName, so this check covers the branch's
        // choice and not the name table.
        EXPECT_EQ(tlsFailureReason(alert(a, true, false)).utf8_string(),
                  "the server sent the alert " + tlsAlertName(a).utf8_string() + ": " + kWantsCertificate);
        TlsFailureFacts notRequested = alert(a, false, false);
        // Without a request, no alert's reason may mention a client certificate.
        EXPECT_EQ(tlsFailureReason(notRequested).Find("client certificate"), wxNOT_FOUND);
    }
    // A reset after the request gives the same advice as any alert.
    TlsFailureFacts closed;
    closed.result = MBEDTLS_ERR_NET_CONN_RESET;
    closed.certificateRequested = true;
    EXPECT_EQ(tlsFailureReason(closed).utf8_string(),
              "the server closed the connection after asking for a client certificate; " + kWantsCertificate);
    // With a certificate configured, decode_error keeps its own reason and does not get the advice
    // to name a certificate.
    EXPECT_EQ(tlsFailureReason(alert(MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR, true, true)).utf8_string(),
              "the server sent the alert decode_error: the server could not take a message of this client");
}

}  // namespace
