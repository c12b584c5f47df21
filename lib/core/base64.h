// Base64url decoding (RFC 4648 section 5) for the pieces of a signed token. Encoding for
// the PKCE challenge lives with the sign-in code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvexauth::internal {

// Decodes the URL-safe alphabet of RFC 4648 section 5. Trailing "=" padding
// may be present or left out (JWS segments leave it out, RFC 7515 section 2).
// Returns nullopt for a character outside the alphabet, padding in the middle
// or of the wrong length, or a length that no encoding can have.
std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace torvexauth::internal
