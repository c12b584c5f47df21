#pragma once

#include "core/runtime.h"
#include "torvexauth/usable_credentials.h"

namespace torvexauth::internal {

// EnsureUsableCredentials with the clock, sleeper and settings of `runtime`.
CredentialsOutcome ensureUsableCredentials(SignInFlow flow, const Runtime& runtime);

}  // namespace torvexauth::internal
