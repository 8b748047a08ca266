// TlsState: the mbed TLS objects of one TCPTransport (its TLS half only includes this).
//
// Owned by the transport; created by initSSL on the connect thread (or the listener's
// thread for a reverse connection) and freed by freeSSL. `net.fd` changes only under the
// transport's fdMutex; every call into `ssl` is made under its tlsMutex, and so is every
// use of the handshake notes below (the library's callbacks write them inside such calls).
#pragma once

#include "connection/TlsFailureReason.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <chrono>
#include <string>
#include <vector>

class TCPTransport;

struct TlsState {
    explicit TlsState(TCPTransport* owner);
    ~TlsState();
    TlsState(const TlsState&) = delete;
    TlsState& operator=(const TlsState&) = delete;

    TCPTransport* owner;
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_pk_context clientKey;
    mbedtls_x509_crt clientCert;
    mbedtls_x509_crt caChain;
    mbedtls_entropy_context entropy;   // randomGenerator: the entropy collector ...
    mbedtls_ctr_drbg_context ctrDrbg;  // ... and the generator it seeds

    // Handshake notes: when the whole handshake must be over, whether a read found it
    // over, how long the last waiting read waited and how many bytes came, whether a
    // client certificate was installed, the server certificate's subject and each
    // certificate of its chain that failed verification; after the handshake, whether the
    // server asked to renegotiate (and was refused).
    std::chrono::steady_clock::time_point handshakeDeadline = std::chrono::steady_clock::time_point::max();
    bool deadlinePassed = false;
    uint32_t lastReadWaitMs = 0;
    size_t bytesReceived = 0;
    bool renegotiationAsked = false;
    bool clientCertificateSet = false;
    std::string serverSubject;
    std::vector<TlsFailureFacts::Certificate> refusedCertificates;
};
