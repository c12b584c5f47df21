// Case-insensitive comparison of protocol texts (header names, JSON keys):
// ASCII letters only, whatever the process's locale.
#pragma once

#include <algorithm>
#include <string_view>

namespace torvexauth::internal {

inline char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace torvexauth::internal
