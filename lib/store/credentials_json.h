// Writer of the credentials file's JSON text. The product's other tools read
// that file, so the layout is part of the interface and is produced here byte
// for byte rather than left to a general JSON library: four-space indentation,
// keys in field order, empty top-level texts and absent nested records left
// out, every member of a nested record written, and no line feed at the end.
#pragma once

#include <string>
#include <string_view>

#include "torvexauth/error.h"
#include "torvexauth/store.h"

namespace torvexauth::internal {

// The whole file text for `record`. Fails only when a claim time is not a
// finite number, since JSON has no spelling for NaN or infinity.
Result<std::string> encodeCredentials(const TorvexTokenFormat& record);

// Appends the shortest decimal spelling that reads back as the same double:
// plain notation for magnitudes in [1e-6, 1e21), exponent notation outside
// ("1e-7", "1e+21"). Returns an error for NaN and infinities.
Error appendJSONReal(std::string& out, double value);

}  // namespace torvexauth::internal
