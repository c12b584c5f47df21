#include "handshake_counter.h"

namespace torvexauth::standin {

namespace {

int handshakeMarkerIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int counterIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Counts each connection's first completed handshake once: with TLS 1.3 the
// "done" event can repeat after the server sends session tickets.
void onTLSEvent(const SSL* ssl, int where, int /*ret*/) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    SSL* mutableSSL = const_cast<SSL*>(ssl);
    if (SSL_get_ex_data(mutableSSL, handshakeMarkerIndex()) != nullptr) return;
    static int marker = 1;
    SSL_set_ex_data(mutableSSL, handshakeMarkerIndex(), &marker);
    auto* handshakes = static_cast<std::atomic<std::uint64_t>*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), counterIndex()));
    if (handshakes) ++*handshakes;
}

}  // namespace

void countHandshakes(SSL_CTX* ctx, std::atomic<std::uint64_t>& handshakes) {
    SSL_CTX_set_ex_data(ctx, counterIndex(), &handshakes);
    SSL_CTX_set_info_callback(ctx, onTLSEvent);
}

}  // namespace torvexauth::standin
