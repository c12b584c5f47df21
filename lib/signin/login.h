#pragma once

#include "core/runtime.h"
#include "torvexauth/login.h"

namespace torvexauth::internal {

Result<TorvexTokenFormat> loginSSO(const Runtime& runtime);

// The credentials record of a completed sign-in, stamped `updated`.
TorvexTokenFormat newCredentials(const PKCEResponse& response, const IDToken& claims,
                                 std::string updated);

}  // namespace torvexauth::internal
