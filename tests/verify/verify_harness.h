// What the verification tests share: the fake runtime, one stand-in provider
// for the whole program, and where it publishes its key set.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "fake_runtime.h"
#include "standin_fixture.h"

namespace torvexauth::test {

inline constexpr const char* kJwksPath = "/.well-known/jwks.json";

}  // namespace torvexauth::test
