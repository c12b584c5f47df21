// Revocation of the stored refresh token at the provider (RFC 7009), so that
// signing out also ends the grant and not only the local copy of it.
#pragma once

#include <string_view>

#include "core/runtime.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

// POSTs "client_id" and "token" form-encoded to "/oauth/revoke" of the
// provider that `runtime`'s settings name, through the provider client
// (TORVEX_AUTH0_HTTP_PROXY applies, as for the refresh grant). Any status 200 answer counts as
// revoked: RFC 7009, section 2.2, answers 200 for a token that was unknown or revoked already too.
// Errors are plain, with a text meant for the user: the proxy setting that
// does not parse, the failure to reach the provider, or the provider's
// refusal with its "error" and "error_description" as it sent them.
Error revokeRefreshToken(std::string_view refreshToken, const Runtime& runtime);

}  // namespace torvexauth::internal
