#include "web.h"

#include <algorithm>
#include <cctype>

namespace torvexauth::standin::web {
namespace {

// Value of one hex digit in either letter case, or -1 for any other character, which lets
// formUnescape leave a malformed escape as it stands.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps letters, digits and - _ . ~, writes a space as "+" and every other byte as "%" plus two
// uppercase hex digits; "a b/c" becomes "a+b%2Fc", since '/' is 0x2F and gives kHex[2] then
// kHex[15].
std::string formEscape(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

// Reverses formEscape; a "%" without two hex digits after it, as in "%zz" or a trailing "%4", is
// copied unchanged.
std::string formUnescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string formEncode(const Pairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += formEscape(key) + "=" + formEscape(value);
    }
    return out;
}

// Skips empty items such as the one in "a=1&&b=2" and splits each item at its first "=", so
// "k=a=b" gives key "k" and value "a=b", while an item with no "=" gives its key an empty value.
std::map<std::string, std::string> formDecode(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    // "<=" lets the item after the last "&" be read; empty text ends after one empty item.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            const std::string key = formUnescape(item.substr(0, equals));
            const std::string value =
                equals == std::string::npos ? std::string() : formUnescape(item.substr(equals + 1));
            values.emplace(key, value);  // keeps the first value
        }
        start = end + 1;
    }
    return values;
}

bool isLoopbackRedirect(const std::string& uri) {
    const std::string scheme = "http://";
    if (!uri.starts_with(scheme) || uri.find('#') != std::string::npos) return false;
    const std::size_t hostStart = scheme.size();
    std::size_t hostEnd = uri.find_first_of(":/?", hostStart);
    std::string host = uri.substr(hostStart, hostEnd - hostStart);
    // The colons inside "[::1]" stop the search above at the first one, leaving host "[", so the
    // bracketed form is matched directly and hostEnd moved past its bracket.
    if (uri.compare(hostStart, 5, "[::1]") == 0) {
        host = "[::1]";
        hostEnd = hostStart + 5;
    }
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
    if (hostEnd < uri.size() && uri[hostEnd] == ':') {
        const std::size_t portEnd = uri.find_first_of("/?", hostEnd + 1);
        const std::string port = uri.substr(hostEnd + 1, portEnd - hostEnd - 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
    }
    return true;
}

std::string withQuery(const std::string& uri, const Pairs& pairs) {
    const char separator = uri.find('?') == std::string::npos ? '?' : '&';
    return uri + separator + formEncode(pairs);
}

// Covers the characters that matter in HTML text and in quoted attribute values; all other bytes
// are copied.
std::string htmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string page(const std::string& title, const std::string& bodyHTML) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
           htmlEscape(title) +
           "</title><style>body{font-family:sans-serif;max-width:32em;margin:3em auto}"
           "button{margin-right:1em;padding:.4em 1.2em}</style></head><body><h1>" +
           htmlEscape(title) + "</h1>\n" + bodyHTML + "\n</body></html>\n";
}

// The hidden "request" field returns requestID, and both buttons share the name "decision", so the
// POST holds decision=approve or decision=deny.
std::string consentPage(const std::string& requestID, const std::string& clientID,
                        const std::string& scope, const std::string& audience) {
    return page("Sign in", "<p>The application <code>" + htmlEscape(clientID) +
                               "</code> asks for access to <code>" + htmlEscape(audience) +
                               "</code> with the scopes <code>" + htmlEscape(scope) +
                               "</code>.</p>\n"
                               "<form method=\"post\" action=\"/authorize/decision\">"
                               "<input type=\"hidden\" name=\"request\" value=\"" +
                               htmlEscape(requestID) +
                               "\">"
                               "<button name=\"decision\" value=\"approve\">Approve</button>"
                               "<button name=\"decision\" value=\"deny\">Deny</button></form>");
}

std::string activatePage(const std::string& userCode, const std::string& message) {
    // The message paragraph appears only for a non-empty message.
    const std::string note = message.empty() ? "" : "<p>" + htmlEscape(message) + "</p>\n";
    return page("Device activation",
                note +
                    "<form method=\"post\" action=\"/activate\"><p><label>User code "
                    "<input name=\"user_code\" value=\"" +
                    htmlEscape(userCode) +
                    "\" autocomplete=\"off\"></label></p>"
                    "<button name=\"decision\" value=\"approve\">Approve</button>"
                    "<button name=\"decision\" value=\"deny\">Deny</button></form>");
}

std::string errorPage(const std::string& error, const std::string& description) {
    return page("Sign-in error", "<p><strong>" + htmlEscape(error) +
                                     "</strong>: " + htmlEscape(description) + "</p>");
}

}  // namespace torvexauth::standin::web
