/*
 * Builds the one Runtime that public operations use, from the system clock, a real sleep and a
 * per-thread random engine.
 */
#include "core/runtime.h"

#include <random>
#include <thread>

namespace torvexauth::internal {

const Runtime& systemRuntime() {
    // A function-local static, built once on first call, so every caller gets the same object.
    static const Runtime runtime{
        .now = [] { return std::chrono::system_clock::now(); },
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
        .uniform =
            [] {
                // thread_local: each thread seeds its own engine once, and threads share no engine
                // state.
                thread_local std::mt19937_64 engine{std::random_device{}()};
                return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
            },
        .settings = Settings{},  // the compiled-in settings
    };
    return runtime;
}

}  // namespace torvexauth::internal
