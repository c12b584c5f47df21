/*
 * Copies text for showing on a terminal. Each byte that does not start a well-formed UTF-8
 * sequence becomes U+FFFD, and so does each control character other than newline, tab or a
 * carriage return followed by newline. sequenceLength decodes one sequence, and steersTerminal
 * judges its code point together with the text after it.
 */
#include "internal/terminal_text.h"

#include <cstdint>

namespace torvexauth::internal {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t sequenceLength(std::string_view text, char32_t& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length;
    char32_t min;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off at the end is refused: a lead 0xE2 with one byte left gives 0.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms fail here: 0xE0 0x80 0x80 decodes to 0, below min 0x800.
    if (codePoint < min || codePoint > 0x10FFFF) return 0;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
    return length;
}

bool steersTerminal(char32_t codePoint, std::string_view rest) {
    if (codePoint == '\n' || codePoint == '\t') return false;
    // A carriage return is kept only as part of CRLF.
    if (codePoint == '\r') return !rest.starts_with('\n');
    return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F);
}

}  // namespace

std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t codePoint = 0;
        const std::size_t length = sequenceLength(text, codePoint);
        if (length == 0) {
            out += kReplacement;
            // Only one byte is dropped, so 0xC0 0x41 gives U+FFFD then 'A'.
            text.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = text.substr(0, length);
        text.remove_prefix(length);
        // `text` already starts after the sequence, so the check sees what follows it.
        if (steersTerminal(codePoint, text))
            out += kReplacement;
        else
            out += sequence;
    }
    return out;
}

}  // namespace torvexauth::internal
