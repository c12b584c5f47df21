#pragma once

#include <string>
#include <string_view>

#include "core/runtime.h"
#include "torvexauth/token.h"

namespace torvexauth::internal {

// RefreshSSO with the clock and the settings taken from `runtime`: the clock
// decides the age of the stored tokens and stamps "updated".
// `refreshed`, when given, tells whether new tokens were fetched.
Result<TorvexTokenFormat> refreshSSO(const Runtime& runtime, bool* refreshed = nullptr);

// RefreshToken at the provider that `runtime`'s settings name.
Result<RefreshResponse> refreshToken(std::string_view refreshToken, const Runtime& runtime);

}  // namespace torvexauth::internal
