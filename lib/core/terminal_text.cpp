#include "core/terminal_text.h"

#include "core/utf8.h"

namespace torvexauth::internal {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isSafeAscii(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\n' || c == '\t') return true;
    if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n';
    return c >= 0x20 && c != 0x7F;
}

// The two-byte forms C2 80 to C2 9F are U+0080 to U+009F.
bool isC1Control(std::string_view sequence) {
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

}  // namespace

std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            // One replacement per stray byte; the next may start a sequence.
            out += kReplacement;
            ++at;
            continue;
        }
        const std::string_view sequence = text.substr(at, length);
        const bool safe = length == 1 ? isSafeAscii(text, at) : !isC1Control(sequence);
        if (safe) {
            out += sequence;
        } else {
            out += kReplacement;
        }
        at += length;
    }
    return out;
}

}  // namespace torvexauth::internal
