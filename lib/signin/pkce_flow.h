// Pieces of the browser sign-in, exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth::internal {

inline constexpr std::string_view CallbackPort = "9092";
inline constexpr std::string_view CallbackPath = "/oauth/callback";

// RunPKCE with the clock, sleeper and settings injected.
Result<PKCEResponse> runPKCE(std::string_view audience, const Runtime& runtime);

// authorizationURL for the provider and client of `settings`.
std::string authorizationURL(std::string_view codeChallenge, std::string_view audience,
                             const Settings& settings);

// A new code verifier (RFC 7636, section 4.1): 32 octets from OpenSSL's
// private random generator, base64url-encoded to 43 characters. Empty when
// the generator fails.
std::string makeCodeVerifier();

// SHA-256 of the verifier's characters: the 32 raw octets of the "S256"
// transformation, before base64url.
std::string challengeDigest(std::string_view codeVerifier);

// The first of the two lines printed before the wait, with its line end:
// yellow when `colour`.
std::string browserHeadline(std::string_view shownName, bool colour);

// Whether standard output takes the yellow: a terminal, "NO_COLOR" empty or
// unset, "TERM" not "dumb".
bool colourOnStandardOutput();

}  // namespace torvexauth::internal
