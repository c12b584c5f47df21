// Our own verifier for signed JWTs in compact form (RFC 7515, RFC 7519) over
// OpenSSL.
//
// The verifier reads a token, asks a key lookup for the public key, tests the
// time claims and then the signature. Failures are collected as flags with one
// text, the text of the last failing step, so that the caller can tell an
// issued-at failure on its own (a clock set back) from everything else.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Header and claims as JSON objects. Numbers are read as doubles wherever they
// are used (numberClaim), so an integer and a fraction behave alike.
// NOLINTNEXTLINE(bugprone-exception-escape): implicit moves; json's move is noexcept
struct ParsedToken {
    nlohmann::json header;
    nlohmann::json claims;
    std::string signingInput;  // the first two segments with their ".", as signed
    std::string signature;     // decoded bytes
    bool valid = false;        // set only by a verification without failure
};

enum TokenFailure : unsigned {
    kMalformed = 1U << 0,
    kUnverifiable = 1U << 1,
    kSignatureInvalid = 1U << 2,
    kExpired = 1U << 3,
    kIssuedAt = 1U << 4,
    kNotValidYet = 1U << 5,
};

// The outcome of reading or verifying a token. `flags` is 0 on success.
// NOLINTNEXTLINE(bugprone-exception-escape): implicit moves; json's move is noexcept
struct TokenCheck {
    ParsedToken token;
    unsigned flags = 0;
    std::string text;

    bool failed() const { return flags != 0; }
    // The failure's text; "token is invalid" for a failure without one.
    std::string failureText() const;
};

// Returns the RSA public key for the token, or the error that becomes the
// unverifiable failure's text.
using KeyLookup = std::function<Result<PKeyPtr>(const ParsedToken&)>;

// Reads the compact form without testing anything but its shape and "alg".
TokenCheck parseUnverified(std::string_view token);

// Reads, looks up the key, tests "exp", "iat", "nbf" against one reading of
// the runtime's clock taken after the lookup (whose retries take time), then
// the signature.
TokenCheck verifyToken(std::string_view token, const KeyLookup& lookup, const Runtime& runtime);

// A claim as a number, if it is one.
std::optional<double> numberClaim(const nlohmann::json& claims, const char* name);

// A time claim in whole seconds (truncated toward zero), if it is a number
// whose whole seconds fit a signed 64-bit count.
std::optional<std::int64_t> wholeSeconds(const nlohmann::json& claims, const char* name);

// The clock in whole seconds since the epoch.
std::int64_t clockSeconds(const Runtime& runtime);

// One PEM block holding a public key or a certificate, to its RSA public key.
// The certificate's validity, issuer and chain are not examined: the key set
// that named it is trusted through the HTTPS connection it came over.
Result<PKeyPtr> rsaKeyFromPEM(std::string_view pem);

// The token header's "kid" when it is a text; nothing when it is absent or
// of another JSON type (such a token matches no key of the set).
std::optional<std::string> keyIDOf(const ParsedToken& token);

}  // namespace torvexauth::internal
