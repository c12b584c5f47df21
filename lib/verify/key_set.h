// The provider's published key set (a JSON Web Key Set, RFC 7517) and the
// lookup of the certificate that signed a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.h"
#include "core/runtime.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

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

template <>
struct FieldsOf<JSONWebKeys> {
    static constexpr auto list = std::tuple{
        field("kty", &JSONWebKeys::Kty), field("kid", &JSONWebKeys::Kid),
        field("use", &JSONWebKeys::Use), field("n", &JSONWebKeys::N),
        field("e", &JSONWebKeys::E),     field("x5c", &JSONWebKeys::X5c),
    };
};

template <>
struct FieldsOf<Jwks> {
    static constexpr auto list = std::tuple{field("keys", &Jwks::Keys)};
};

inline constexpr std::string_view kNoCertificateText =
    "Unable to find a certificate that corresponds to this token.";

// Fetches the key set from `jwksURL` through the default HTTP client, retrying
// with backoff, and returns the certificate of the key whose "kid" is `kid`
// as PEM text; the set is fetched even without a `kid`, which matches no key.
// Errors: the last fetch attempt's error unchanged, or authorizationError when
// the set has no certificate for that "kid".
Result<std::string> getPemCert(const std::optional<std::string>& kid, std::string_view jwksURL,
                               const Runtime& runtime);

// The PEM text for one "x5c" entry, kept on one line as it came.
std::string pemFromX5c(std::string_view entry);

}  // namespace torvexauth::internal
