/*
 * Applies the client's TLS policy to an mbed TLS configuration: the minimum and maximum protocol
 * version are both set to 3.3 (TLS 1.2), the cipher suite and curve tables are installed, and the
 * DHE minimum is set. groupAccepted checks a group against the same curve table that apply offers,
 * so the two cannot disagree. Each table ends in a terminator (0 for suites, MBEDTLS_ECP_DP_NONE
 * for groups), and new entries must go before it.
 */
#include "connection/TlsPolicy.h"

#include <mbedtls/ssl_ciphersuites.h>

namespace TlsPolicy {

const int kCipherSuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_DHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_DHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    // Only for TLS 1.2 servers without AEAD suites (older embedded stacks); any server
    // that has AEAD picks one of the above. Encrypt-then-MAC is offered with them.
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,
    0,
};

const mbedtls_ecp_group_id kGroups[] = {
    MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_SECP521R1,
    MBEDTLS_ECP_DP_BP256R1,    MBEDTLS_ECP_DP_BP384R1,   MBEDTLS_ECP_DP_BP512R1,   MBEDTLS_ECP_DP_NONE,
};

void apply(mbedtls_ssl_config* conf)
{
    // With the minimum and maximum both at 3.3, a server that offers any other version fails the
    // handshake.
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(conf, kCipherSuites);
    mbedtls_ssl_conf_curves(conf, kGroups);
    mbedtls_ssl_conf_dhm_min_bitlen(conf, kMinDhBits);
}

bool groupAccepted(mbedtls_ecp_group_id group)
{
    // A linear scan that stops at the terminator, so asking about MBEDTLS_ECP_DP_NONE itself
    // returns false.
    for (const mbedtls_ecp_group_id* g = kGroups; *g != MBEDTLS_ECP_DP_NONE; ++g)
        if (*g == group)
            return true;
    return false;
}

}  // namespace TlsPolicy
