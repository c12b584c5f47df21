// The ID token: the wait for a lagging clock, the verification against the
// provider's key set, its issuer and audience, and the record of its claims.
#pragma once

#include <string_view>

#include "core/runtime.h"
#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth::internal {

// When the token was issued ahead of the local clock, says so on standard
// output and sleeps until the clock has caught up.
Error waitIfNeeded(std::string_view tokenString, const Runtime& runtime);

// ParseIDToken with its clock, sleeper, random source (for the key set
// fetch's backoff) and settings (issuer, audience, key set) supplied by the
// caller.
Result<IDToken> parseIDToken(std::string_view tokenString, const Runtime& runtime);

}  // namespace torvexauth::internal
