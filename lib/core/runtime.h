// The clock, sleeping and random numbers, gathered so that the waits of the
// sign-in flows (5-second polls, backoff, clock-lag waits) can be observed and
// skipped in tests, and the settings that say where the provider is. Public
// operations use systemRuntime(), which carries the compiled-in settings;
// each forwards to an internal variant taking a Runtime, which tests call
// with their own.
#pragma once

#include <chrono>
#include <functional>

#include "core/settings_record.h"

namespace torvexauth::internal {

struct Runtime {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // A number drawn uniformly from [0, 1).
    std::function<double()> uniform;
    Settings settings;
};

const Runtime& systemRuntime();

}  // namespace torvexauth::internal
