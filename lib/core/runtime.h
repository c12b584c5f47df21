// The clock, sleeping and random numbers, gathered so that the waits of the
// sign-in flows (5-second polls, backoff, clock-lag waits) can be observed and
// skipped in tests. Public operations use systemRuntime(); each forwards to an
// internal variant taking a Runtime, which tests call with their own.
#pragma once

#include <chrono>
#include <functional>

namespace torvexauth::internal {

struct Runtime {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // A number drawn uniformly from [0, 1).
    std::function<double()> uniform;
};

const Runtime& systemRuntime();

}  // namespace torvexauth::internal
