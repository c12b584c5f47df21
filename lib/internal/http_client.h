// The pieces behind defaultClient() and chooseProviderClient(), visible to
// tests so that they can make a pooled client with short limits.
#pragma once

#include <chrono>
#include <memory>

#include "internal/http.h"

namespace torvexauth::internal {

struct ClientLimits {
    // Name lookup, TCP connect and everything up to the first byte of the
    // request (TLS handshake, proxy negotiation) together.
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // From the end of the TCP connect to the start of the request: the TLS
    // handshake, and the tunnel set-up when going through a proxy.
    std::chrono::milliseconds handshake{std::chrono::seconds(10)};
};

// A client safe to share between threads that keeps idle connections for
// reuse and takes its proxy from the standard variables.
std::unique_ptr<HttpClient> makePooledClient(ClientLimits limits);

}  // namespace torvexauth::internal
