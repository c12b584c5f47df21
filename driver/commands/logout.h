// "torvexauth logout", with its clock and sleeper supplied, so the wait for
// the writers' lock can be driven in tests.
#pragma once

#include <chrono>
#include <string>

#include "core/runtime.h"

namespace torvexauth::driver {

// How long logout waits for another writer to finish with the file.
inline constexpr std::chrono::seconds kLogoutLockPatience{5};

// Revokes the refresh token stored at `path`, then removes `path` itself
// (never what a link there points to) under the writers' lock. Returns the
// exit status.
int logout(const std::string& path, const internal::Runtime& runtime);

}  // namespace torvexauth::driver
