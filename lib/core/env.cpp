#include "core/env.h"

#include <cstdlib>

namespace torvexauth::internal {

std::string envOrEmpty(const char* name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): env written only at start-up, before threads
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool colourWanted() {
    return envOrEmpty("NO_COLOR").empty() && envOrEmpty("TERM") != "dumb";
}

}  // namespace torvexauth::internal
