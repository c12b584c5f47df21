// What the verification tests share: the fake runtime, one stand-in provider
// for the whole program, and where it publishes its key set.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "fake_runtime.h"
#include "standin_fixture.h"

namespace torvexauth::test {

// The key set holds no certificate for the token's key id.
inline const std::string kNoCertificate =
    "authorization error: Unable to find a certificate that corresponds to this token.";

inline constexpr const char* kJWKSPath = "/.well-known/jwks.json";

}  // namespace torvexauth::test
