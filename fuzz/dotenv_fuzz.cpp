// The .env parser reads whatever file lies in the working directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/dotenv_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = torvexauth::internal::parseDotEnv(text);
    if (entries) {
        for (const auto& [key, value] : *entries) {
            // Keys are what setenv can take: never empty, never holding "=".
            if (key.empty() || key.find('=') != std::string::npos) __builtin_trap();
        }
    }
    return 0;
}
