// Counts the TLS handshakes a server completes, at most one per connection,
// so that tests can tell a reused connection from a new one.
#pragma once

#include <atomic>
#include <cstdint>

#include <openssl/ssl.h>

namespace torvexauth::standin {

// From now on every connection made through `ctx` adds its first completed
// handshake to `handshakes`, which must outlive the context.
void countHandshakes(SSL_CTX* ctx, std::atomic<std::uint64_t>& handshakes);

}  // namespace torvexauth::standin
