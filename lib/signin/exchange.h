// The authorization code exchange of the browser sign-in.
#pragma once

#include <string_view>

#include "core/runtime.h"
#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth::internal {

// Trades `code` and the sign-in's `codeVerifier` for tokens at the token
// endpoint of the provider that `runtime`'s settings name. Failures are returned, never printed: an
// authorizationError beside a record whose "error" and "error_description" tell what went wrong.
// The one exception: a TORVEX_AUTH0_HTTP_PROXY that does not parse comes
// back as an error that ends the process (its message for standard output,
// status 1).
Result<PKCEResponse> getToken(std::string_view code, std::string_view codeVerifier,
                              const Runtime& runtime);

}  // namespace torvexauth::internal
