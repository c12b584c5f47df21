// Proxy settings come from the environment (and so from any ".env" in the
// working directory); form and query texts carry values from the provider
// and the user. Neither may crash the library, and the proxy text shown in
// messages must never carry a password.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/time_text.h"
#include "http/form.h"
#include "http/proxy.h"

namespace {

using namespace torvexauth::internal;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes form escaping; false when the text holds a character the
// encoding does not produce.
bool formUnescape(std::string_view escaped, std::string& out) {
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= escaped.size()) return false;
            const int high = hexValue(escaped[i + 1]), low = hexValue(escaped[i + 2]);
            if (high < 0 || low < 0) return false;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            return false;
        }
    }
    return true;
}

bool byteLess(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// Escaped text decodes back to the bytes it was made from.
void checkFormEscape(std::string_view text) {
    std::string decoded;
    check(formUnescape(formEscape(text), decoded));
    check(decoded == text);
}

// Pairs cut from the input at NUL bytes come out whole, with their keys in
// ascending byte order.
void checkFormEncode(std::string_view text) {
    FormFields fields;
    while (!text.empty() && fields.size() < 16) {
        const auto cut = text.find('\0');
        const std::string_view piece = text.substr(0, cut);
        fields.emplace_back(std::string(piece.substr(0, piece.size() / 2)),
                            std::string(piece.substr(piece.size() / 2)));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    const std::string encoded = formEncode(fields);
    std::size_t count = 0, start = 0;
    std::string previous;
    while (!fields.empty() && start <= encoded.size()) {
        const auto end = std::min(encoded.find('&', start), encoded.size());
        const std::string_view pair = std::string_view(encoded).substr(start, end - start);
        const auto equals = pair.find('=');
        check(equals != std::string_view::npos);
        std::string key, value;
        check(formUnescape(pair.substr(0, equals), key) &&
              formUnescape(pair.substr(equals + 1), value));
        check(count == 0 || !byteLess(key, previous));
        previous = key;
        ++count;
        start = end + 1;
    }
    check(count == fields.size());
}

void checkProxy(std::string_view text) {
    const std::string masked = maskProxyPassword(text);
    check(maskProxyPassword(masked) == masked);
    const auto parsed = parseProxyURL(text);
    if (!parsed.err) {
        const auto target = proxyTarget(parsed.value);
        if (!target.err) check(target.value.address.rfind(target.value.scheme + "://", 0) == 0);
    } else {
        // The parser's text never repeats the value, which may hold a
        // password: it names only the offset of the offending character.
        const std::string_view fixed = "not a URI by RFC 3986: unexpected character at offset ";
        const std::string& reason = parsed.err.text();
        check(reason.size() > fixed.size() && reason.compare(0, fixed.size(), fixed) == 0 &&
              reason.find_first_not_of("0123456789", fixed.size()) == std::string::npos);
    }
    const auto comma = text.find(',');
    (void)noProxyMatches(text, text.substr(0, comma == std::string_view::npos ? 0 : comma), "443");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkProxy(text);
    checkFormEscape(text);
    checkFormEncode(text);
    (void)parseRfc3339(text);
    return 0;
}
