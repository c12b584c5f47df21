// Refreshing the stored credentials with the stored refresh token.
#pragma once

#include <string_view>

#include "torvexauth/error.h"
#include "torvexauth/store.h"
#include "torvexauth/types.h"

namespace torvexauth {

// Checks that the provider and the product's site are reachable (which may
// end the process), reads the credentials file and, when its "updated" time
// is 30 whole minutes or more in the past, refreshes the access and ID
// tokens and writes the file back. Any error means the stored credentials
// cannot be used and the user must sign in anew. Failures after the file was
// read are logged on standard error.
Result<TorvexTokenFormat> RefreshSSO();

// Sends the refresh grant for `refreshToken` to the provider's token
// endpoint through the provider client (see TORVEX_AUTH0_HTTP_PROXY). The
// record holds whatever the answer carried, also on failure; errors are of
// kind refreshError.
Result<RefreshResponse> RefreshToken(std::string_view refreshToken);

}  // namespace torvexauth
