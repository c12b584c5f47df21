// The device authorization grant (RFC 8628): a verification address and a
// user code for the user to enter on any device, then polling the provider's
// token endpoint until the user has approved.
#pragma once

#include <string_view>

#include "core/runtime.h"
#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth::internal {

// Returns only on success, with the provider's token answer and no error.
// Every failure writes one message to standard output and ends the process
// with status 1. The pause between polls starts at 5 seconds and doubles on
// every "slow_down"; the polling has no deadline of its own.
Result<PKCEResponse> deviceAuth(std::string_view audience);

// The same, sleeping through `runtime` and asking the provider its settings
// name.
Result<PKCEResponse> deviceAuth(std::string_view audience, const Runtime& runtime);

}  // namespace torvexauth::internal
