// TlsPolicy: what this client accepts from a TLS server, applied to every TLS
// configuration it builds (dialled connections and sockets a server opened alike).
//
// TLS 1.2 only (the library speaks nothing newer); key exchanges with forward secrecy
// only (ECDHE, DHE); the AEAD suites first, then ECDHE with AES-CBC and SHA-2 MACs for
// TLS 1.2 servers without AEAD; groups of at least 256 bits; DHE groups of at least
// 2048 bits. Constant tables; any thread.
#pragma once

#include <mbedtls/ecp.h>
#include <mbedtls/ssl.h>

namespace TlsPolicy {

// Cipher suites in the order offered, 0-terminated.
extern const int kCipherSuites[];
// Elliptic-curve groups in the order offered, MBEDTLS_ECP_DP_NONE-terminated.
extern const mbedtls_ecp_group_id kGroups[];
const unsigned kMinDhBits = 2048;

// Sets versions, suites, groups and the DHE minimum on `conf` (after its defaults).
void apply(mbedtls_ssl_config* conf);

// True when `group` is one of kGroups.
bool groupAccepted(mbedtls_ecp_group_id group);

}  // namespace TlsPolicy
