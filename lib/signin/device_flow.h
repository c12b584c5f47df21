// The device authorization grant (RFC 8628): a verification address and a
// user code for the user to enter on any device, then polling the provider's
// token endpoint until the user has approved.
#pragma once

#include <string_view>

#include "core/runtime.h"
#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth::internal {

// The provider's token answer and no error, or an error that ends the
// process: every failure is one message for standard output and status 1.
// The pause between polls (through `runtime`) starts at 5 seconds and
// doubles on every "slow_down"; the polling has no deadline of its own. The
// provider is the one `runtime`'s settings name.
Result<PKCEResponse> deviceAuth(std::string_view audience, const Runtime& runtime);

}  // namespace torvexauth::internal
