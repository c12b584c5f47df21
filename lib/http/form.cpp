/*
 * Percent-encodes keys and values for form bodies and URL queries. formEncode sorts its own copy
 * of the fields by key before joining them, so the same fields give the same text whatever order
 * they came in.
 */
#include "http/form.h"

#include <algorithm>

namespace torvexauth::internal {

namespace {

bool keptAsIs(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string formEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptAsIs(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High nibble, then low: "/" (0x2F) gives "%2F", and byte 0xC3 gives "%C3".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string formEncode(FormFields fields) {
    // std::string compares as char; keys must sort by unsigned byte value.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(
            a.first.begin(), a.first.end(), b.first.begin(), b.first.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
    });
    std::string out;
    for (const auto& [key, value] : fields) {
        // "&" goes only between pairs, so an empty list gives an empty string.
        if (!out.empty()) out += '&';
        out += formEscape(key);
        out += '=';
        out += formEscape(value);
    }
    return out;
}

}  // namespace torvexauth::internal
