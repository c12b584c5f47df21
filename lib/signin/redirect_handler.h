// What the provider's redirect to the callback server does: read the code or
// the refusal from the query, run the code exchange, pick the page.
#pragma once

#include <string>

#include "core/runtime.h"
#include "signin/callback_pages.h"
#include "signin/callback_server.h"

namespace torvexauth::internal {

// The handler of the provider's redirect for one sign-in: reads "code",
// "error" and "error_description" from the query, runs the code exchange with
// the provider of `runtime`'s settings and answers with the success or
// failure page from `pages`.
Callback callbackHandler(std::string codeVerifier, const Runtime& runtime, PageBox pages);

// The same with the pages of `runtime`'s settings.
Callback callbackHandler(std::string codeVerifier, const Runtime& runtime);

}  // namespace torvexauth::internal
