#pragma once

#include <optional>

#include "core/runtime.h"
#include "signin/browser.h"
#include "torvexauth/login.h"

namespace torvexauth::internal {

Result<TorvexTokenFormat> loginSSO(const Runtime& runtime);

// loginSSO on the flow that `browser` chooses (none: the device flow)
// rather than the one TORVEX_BROWSER chooses.
Result<TorvexTokenFormat> loginWith(const std::optional<BrowserChoice>& browser,
                                    const Runtime& runtime);

// The credentials record of a completed sign-in, stamped `updated`.
TorvexTokenFormat newCredentials(const PKCEResponse& response, const IDToken& claims,
                                 std::string updated);

}  // namespace torvexauth::internal
