// TlsFailureReason: why a TLS handshake or stream failed, in words an administrator can
// act on, from what the TLS library knew right after the failure (gathered by the
// transport into TlsFailureFacts). Pure: no TLS context, socket or log in here; any
// thread.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TlsFailureFacts {
    // One certificate of the server's chain that failed verification.
    struct Certificate {
        int depth = 0;        // 0 is the server's own certificate
        std::string subject;  // as the library renders it ("CN=hub")
        uint32_t flags = 0;   // MBEDTLS_X509_BADCERT_* bits
    };

    int result = 0;                         // the library's (negative) result
    std::vector<Certificate> certificates;  // chain members with verification flags
    uint32_t verifyFlags = 0;               // every flag of the chain together
    int alert = -1;                         // a fatal alert the server sent, -1 none
    bool certificateRequested = false;      // the server asked for a client certificate
    bool clientCertificateSet = false;      // "/General/SSLClientCert" gave one
    int serverMinorVersion = -1;            // the version the server chose (3.x), -1 unknown
    int handshakeType = -1;                 // type of a handshake message that did not fit
    size_t handshakeLength = 0;             // ... and its length with its header
    size_t inputLimit = 0;                  // the largest record the client accepts
    unsigned dhePrimeBits = 0;              // size of the DHE group the server sent, 0 none
    const char* serverCurve = nullptr;      // ECDHE curve the server chose and was refused
    bool deadlinePassed = false;            // the handshake ran out of time
    uint32_t deadlineMs = 0;
    bool handshakeDone = false;             // the failure came after a completed handshake
    bool renegotiationAsked = false;        // ... and the server had asked to renegotiate
    size_t bytesReceived = 0;               // what the server sent during the handshake
    uint32_t readWaitMs = 0;                // how long the read that timed out waited
};

// The reason to add to the library's text, "" when there is nothing to add.
wxString tlsFailureReason(const TlsFailureFacts& facts);

// The name of a TLS alert ("handshake_failure"), "alert N" for one without a name.
wxString tlsAlertName(int alert);

// The verification flags in words ("expired, not yet valid").
wxString certificateFlagsInWords(uint32_t flags);
