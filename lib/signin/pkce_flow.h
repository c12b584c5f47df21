// The choice between the two sign-in flows, and the PKCE pieces of the
// browser flow, exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "signin/browser.h"
#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth::internal {

// RunPKCE with the clock, sleeper and settings injected, returning a failure
// that ends the process (device flow, bad proxy value) instead of ending it.
Result<PKCEResponse> runPKCE(std::string_view audience, const Runtime& runtime);

// The same on the flow that `browser` chooses (none: the device flow).
Result<PKCEResponse> runPKCEWith(std::string_view audience,
                                 const std::optional<BrowserChoice>& browser,
                                 const Runtime& runtime);

// A new code verifier (RFC 7636, section 4.1): 32 octets from OpenSSL's
// private random generator, base64url-encoded to 43 characters. Empty when
// the generator fails.
std::string makeCodeVerifier();

// SHA-256 of the verifier's characters: the 32 raw octets of the "S256"
// transformation, before base64url.
std::string challengeDigest(std::string_view codeVerifier);

}  // namespace torvexauth::internal
