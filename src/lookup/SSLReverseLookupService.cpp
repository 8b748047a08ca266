/*
 * Sets up the TLS reverse listener: one constant Flavour holding its port setting, TLS flag and
 * log texts goes to the shared base constructor.
 */
#include "lookup/SSLReverseLookupService.h"

namespace {
// Aggregate initialisation: the values follow Flavour's field order, so reordering that struct
// shifts every value here.
const ReverseLookupService::Flavour kSslFlavour = {
    "/General/SSLReverseLookupPort",
    17599,
    true,
    "SSLReverseLookupService",
    "Error '%s' trying to getaddrinfo for SSL reverse socket server",
    "Error selecting SSL server socket, error",
    "Error %d for SSL reverse socket accept",
    "Error '%s' getting SSL bound port info",
    "Error %d setting TCP_NODELAY for SSL client, %s",
};
}  // namespace

SSLReverseLookupService::SSLReverseLookupService(LocalApplication* app)
    : ReverseLookupService(app, "SSLReverse", "SSL Reverse Lookup", kSslFlavour)
{
}
