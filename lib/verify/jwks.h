// The provider's published key set (a JSON Web Key Set, RFC 7517) and the
// lookup of the certificate that signed a token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

struct ParsedToken;

// One key of the set (RFC 7517 section 4). Only Kid and X5c are used.
struct JSONWebKeys {
    std::string Kty;               // "kty"
    std::string Kid;               // "kid"
    std::string Use;               // "use"
    std::string N;                 // "n"
    std::string E;                 // "e"
    std::vector<std::string> X5c;  // "x5c": standard base64 DER, own certificate first
};

struct Jwks {
    std::vector<JSONWebKeys> Keys;  // "keys", in the document's order
};

inline constexpr std::string_view kNoCertificateText =
    "Unable to find a certificate that corresponds to this token.";

// Fetches the key set from `jwksURL` through the default HTTP client, retrying
// with backoff, and returns the certificate of the key named by the token's
// "kid" as PEM text. Errors: the last fetch attempt's error unchanged, or
// authorizationError when the set has no certificate for that "kid".
Result<std::string> getPemCert(const ParsedToken& token, std::string_view jwksURL,
                               const Runtime& runtime);

// The PEM text for one "x5c" entry, kept on one line as it came.
std::string pemFromX5c(std::string_view entry);

}  // namespace torvexauth::internal
