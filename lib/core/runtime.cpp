#include "core/runtime.h"

#include <random>
#include <thread>

namespace torvexauth::internal {

const Runtime& systemRuntime() {
    static const Runtime runtime{
        [] { return std::chrono::system_clock::now(); },
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
        [] {
            thread_local std::mt19937_64 engine{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
        },
    };
    return runtime;
}

}  // namespace torvexauth::internal
