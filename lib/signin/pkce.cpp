/*
 * Holds the public sign-in entry points and the PKCE helpers: unpadded base64url encoding, a
 * verifier drawn from OpenSSL's private generator, and the SHA-256 digest the challenge is built
 * from. runPKCE reads TORVEX_BROWSER to pick a flow, and runPKCEWith sends an empty choice to the
 * device flow and any choice to the browser flow. The public wrappers use the system runtime and
 * pass results through orEndProcess.
 */
#include "torvexauth/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "core/process_end.h"
#include "http/provider_requests.h"
#include "signin/browser.h"
#include "signin/browser_flow.h"
#include "signin/device_flow.h"
#include "signin/pkce_flow.h"

namespace torvexauth {

std::string base64URLEncode(std::string_view input) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // This is the unpadded length rounded up: 32 octets give (128 + 2) / 3 = 43, exactly the
    // verifier's size.
    out.reserve((input.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto octet = [&](std::size_t at) { return static_cast<unsigned char>(input[at]); };
    for (; i + 3 <= input.size(); i += 3) {
        // Three octets make 24 bits, which split into four 6-bit indices: "Man" is 0x4D616E,
        // giving indices 19, 22, 5 and 46, which encode as "TWFu".
        const unsigned v = (octet(i) << 16) | (octet(i + 1) << 8) | octet(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two octets left: two or three characters, and no "=" padding.
    if (const std::size_t rest = input.size() - i; rest > 0) {
        // Missing octets count as zero. One leftover octet gives two characters, so "M" encodes as
        // "TQ", and two leftover octets give three.
        const unsigned v = (octet(i) << 16) | (rest == 2 ? octet(i + 1) << 8 : 0u);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string authorizationURL(std::string_view codeChallenge, std::string_view audience) {
    return internal::authorizationURL(codeChallenge, audience, internal::systemRuntime().settings);
}

Result<PKCEResponse> RunPKCE(std::string_view audience) {
    return internal::orEndProcess(internal::runPKCE(audience, internal::systemRuntime()));
}

}  // namespace torvexauth

namespace torvexauth::internal {

std::string makeCodeVerifier() {
    std::array<unsigned char, 32> octets{};
    // A generator failure yields an empty string rather than a verifier built from the zeroed
    // array.
    if (RAND_priv_bytes(octets.data(), static_cast<int>(octets.size())) != 1) return {};
    std::string verifier =
        base64URLEncode({reinterpret_cast<const char*>(octets.data()), octets.size()});
    // This wipes the raw octets from the stack, although the encoded copy in the returned string
    // still carries them.
    OPENSSL_cleanse(octets.data(), octets.size());
    return verifier;
}

std::string challengeDigest(std::string_view codeVerifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(codeVerifier.data(), codeVerifier.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1) {
        return {};
    }
    // The length comes from EVP_Digest (32 for SHA-256), so these are raw bytes, which may include
    // zeros, kept with an explicit size.
    return {reinterpret_cast<const char*>(digest.data()), length};
}

Result<PKCEResponse> runPKCE(std::string_view audience, const Runtime& runtime) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): env written only at start-up, before threads
    return runPKCEWith(audience, chooseBrowser(std::getenv("TORVEX_BROWSER")), runtime);
}

Result<PKCEResponse> runPKCEWith(std::string_view audience,
                                 const std::optional<BrowserChoice>& browser,
                                 const Runtime& runtime) {
    if (!browser) return deviceAuth(audience, runtime);
    return browserFlow(*browser, audience, runtime);
}

}  // namespace torvexauth::internal
