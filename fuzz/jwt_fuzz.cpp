// Reading a token without verifying it, and the waiting decision built on
// that, must cope with any text: a result and flags, never a crash, a hang,
// an exception or a wait. Also feeds the key set decoder and the PEM reader.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_decode.h"
#include "verify/id_token.h"
#include "verify/jws.h"
#include "verify/key_set.h"

using namespace torvexauth;
using namespace torvexauth::internal;

namespace {

// A clock at the epoch and a sleeper that refuses to sleep: any token with a
// usable "iat" asks for a wait, which must be finite.
const Runtime& fuzzRuntime() {
    static const Runtime runtime{
        .now = [] { return std::chrono::system_clock::time_point{}; },
        .sleep =
            [](std::chrono::milliseconds pause) {
                if (pause.count() < 0) std::abort();
            },
        .uniform = [] { return 0.5; },
        .settings = Settings{},
    };
    return runtime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const TokenCheck read = parseUnverified(text);
    if (!read.failed() && read.token.header.find("alg") == read.token.header.end()) std::abort();
    (void)wholeSeconds(read.token.claims, "iat");
    (void)waitIfNeeded(text, fuzzRuntime());
    Jwks keys;
    (void)decodeJSON(text, keys, JSONInput::FirstValue);
    (void)rsaKeyFromPEM(text);
    return 0;
}
