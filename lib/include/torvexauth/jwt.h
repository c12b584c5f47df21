// Verification of the ID token that a sign-in returns.
#pragma once

#include <string_view>

#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth {

// Verifies `tokenString` (a signed JWT in compact form) against the provider's
// published signing certificates and the local clock, and returns its claims.
// When the token was issued ahead of the local clock, first prints a notice
// and waits until the clock has caught up.
//
// Errors: tokenIssuedAtError when only the issue time fails (the clock went
// back during the wait); tokenInvalidError for every other failure, annotated
// with what failed, including a token from another issuer or for another
// client.
Result<IDToken> ParseIDToken(std::string_view tokenString);

}  // namespace torvexauth
