// SSLReverseLookupService: the reverse listener on "/General/SSLReverseLookupPort"
// (17599) whose accepted sockets are handed on with the TLS flag set, so the transport
// sets TLS up on them in the client role before the connection logs in. Threads and
// locks as ReverseLookupService.
#pragma once

#include "lookup/ReverseLookupService.h"

class SSLReverseLookupService : public ReverseLookupService {
public:
    explicit SSLReverseLookupService(LocalApplication* application);
};
