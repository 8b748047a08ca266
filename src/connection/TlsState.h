// TlsState: the mbed TLS objects of one TCPTransport (its TLS half only includes this).
//
// Owned by the transport; created by initSSL on the connect thread (or the listener's
// thread for a reverse connection) and freed by freeSSL. `net.fd` changes only under the
// transport's fdMutex; every call into `ssl` is made under its tlsMutex.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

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
};
