// The browser sign-in: the authorization code with PKCE (RFC 7636, S256),
// the browser sent to the provider's authorization page, and the one-shot
// callback server that receives the redirect and runs the code exchange.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime.h"
#include "signin/browser.h"
#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth::internal {

inline constexpr std::string_view CallbackPort = "9092";
inline constexpr std::string_view CallbackPath = "/oauth/callback";

// Signs in for `audience` in `browser` at the provider of `runtime`'s
// settings. A provider error on the redirect, a failed code exchange, or a
// callback port that cannot be listened on come back as an
// authorizationError beside a record whose "error" and "error_description"
// say what happened. The wait for the redirect has no time limit.
Result<PKCEResponse> browserFlow(const BrowserChoice& browser, std::string_view audience,
                                 const Runtime& runtime);

// The first of the two lines printed before the wait, with its line end:
// yellow when `colour`.
std::string browserHeadline(std::string_view shownName, bool colour);

// Whether standard output takes the yellow: a terminal, "NO_COLOR" empty or
// unset, "TERM" not "dumb".
bool colourOnStandardOutput();

}  // namespace torvexauth::internal
