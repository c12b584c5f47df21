// The pieces behind defaultClient() and chooseProviderClient(), visible to
// tests so that they can make clients with short limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/answer_limit.h"
#include "http/http.h"
#include "http/proxy.h"

namespace torvexauth::internal {

// The bounds every exchange of a client keeps. A request as a whole has no
// time limit: a server that keeps sending within the silence bound and the
// body bounds is waited for.
struct ClientLimits {
    // Name lookup, TCP connect and everything up to the first byte of the
    // request (TLS handshake, proxy negotiation) together.
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // From the end of the TCP connect to the start of the request: the TLS
    // handshake, and the tunnel set-up when going through a proxy.
    std::chrono::milliseconds handshake{std::chrono::seconds(10)};
    // Once the request is under way, the longest time without a byte from
    // the server. Before the status line it means no answer; after it, a
    // body that broke off.
    std::chrono::milliseconds silence{std::chrono::seconds(60)};
    // The most bytes of a kept body, counted after any content decoding, so
    // that a compressed body cannot inflate past it.
    std::size_t keptBody = kAnswerBytes;
    // The most bytes of a discarded body read to keep the connection.
    std::size_t discardedBody = std::size_t{64} << 10;
};

// A client safe to share between threads that keeps idle connections for
// reuse and takes its proxy from the standard variables.
std::unique_ptr<HTTPClient> makePooledClient(ClientLimits limits);

// A client for requests through the proxy `url` names, whatever the target
// host; it keeps no connection after a request.
std::unique_ptr<HTTPClient> makeProxiedClient(ParsedProxyURL url, ClientLimits limits);

}  // namespace torvexauth::internal
