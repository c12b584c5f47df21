#include "core/base64.h"

#include <array>
#include <cstdint>

namespace torvexauth::internal {

namespace {

constexpr int kInvalid = -1;

// Maps each byte to its six-bit value; bytes outside the alphabet are invalid.
constexpr std::array<int, 256> makeTable() {
    std::array<int, 256> table{};
    for (int& entry : table) entry = kInvalid;
    const std::string_view common =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < common.size(); ++i) {
        table[static_cast<unsigned char>(common[i])] = static_cast<int>(i);
    }
    table[static_cast<unsigned char>('-')] = 62;
    table[static_cast<unsigned char>('_')] = 63;
    return table;
}

constexpr auto kURLTable = makeTable();

// Strips padding that brings the text to a multiple of four characters.
// Returns false when "=" appears in any other way.
bool stripPadding(std::string_view& text) {
    const std::size_t firstPad = text.find('=');
    if (firstPad == std::string_view::npos) return true;
    const std::string_view padding = text.substr(firstPad);
    if (padding.find_first_not_of('=') != std::string_view::npos) return false;
    if (padding.size() > 2 || text.size() % 4 != 0) return false;
    text = text.substr(0, firstPad);
    return true;
}

}  // namespace

std::optional<std::string> base64URLDecode(std::string_view text) {
    if (!stripPadding(text)) return std::nullopt;
    // One leftover character carries only six bits: never a whole byte.
    if (text.size() % 4 == 1) return std::nullopt;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int pending = 0;
    for (const char c : text) {
        const int value = kURLTable[static_cast<unsigned char>(c)];
        if (value == kInvalid) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<char>((bits >> pending) & 0xFFU));
        }
    }
    return out;
}

}  // namespace torvexauth::internal
