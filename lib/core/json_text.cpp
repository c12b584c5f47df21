#include "core/json_text.h"

#include "core/utf8.h"

namespace torvexauth::internal {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
}

// Escapes for the ASCII range; empty means the byte stands for itself.
std::string_view asciiEscape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

void appendAsciiChar(std::string& out, unsigned char c) {
    if (const std::string_view escape = asciiEscape(c); !escape.empty()) {
        out += escape;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        appendUnicodeEscape(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

bool isLineOrParagraphSeparator(std::string_view sequence) {
    return sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
}

}  // namespace

void appendJSONStringContent(std::string& out, std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            appendAsciiChar(out, c);
            ++at;
            continue;
        }
        // Only non-ASCII bytes reach here; 0 covers stray continuation bytes, invalid leads and a
        // sequence cut off by the end of the text.
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            // One replacement per offending byte; the next byte may start a
            // valid sequence of its own.
            appendUnicodeEscape(out, 0xFFFD);
            ++at;
            continue;
        }
        const std::string_view sequence = text.substr(at, length);
        if (isLineOrParagraphSeparator(sequence)) {
            // The two separators share their first two bytes, so the last byte alone tells them
            // apart.
            appendUnicodeEscape(out, sequence.back() == '\xA8' ? 0x2028 : 0x2029);
        } else {
            out += sequence;
        }
        at += length;
    }
}

void appendJSONString(std::string& out, std::string_view text) {
    out += '"';
    appendJSONStringContent(out, text);
    out += '"';
}

std::string jsonEscape(std::string_view text) {
    std::string out;
    appendJSONStringContent(out, text);
    return out;
}

}  // namespace torvexauth::internal
