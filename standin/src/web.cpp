#include "web.h"

#include <algorithm>
#include <cctype>

namespace torvexauth::standin::web {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_escape(const std::string& text) {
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

std::string form_unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string form_encode(const Pairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_escape(key) + "=" + form_escape(value);
    }
    return out;
}

std::map<std::string, std::string> form_decode(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            const std::string key = form_unescape(item.substr(0, equals));
            const std::string value = equals == std::string::npos
                                          ? std::string()
                                          : form_unescape(item.substr(equals + 1));
            values.emplace(key, value);  // keeps the first value
        }
        start = end + 1;
    }
    return values;
}

bool is_loopback_redirect(const std::string& uri) {
    const std::string scheme = "http://";
    if (!uri.starts_with(scheme) || uri.find('#') != std::string::npos) return false;
    const std::size_t host_start = scheme.size();
    std::size_t host_end = uri.find_first_of(":/?", host_start);
    std::string host = uri.substr(host_start, host_end - host_start);
    if (uri.compare(host_start, 5, "[::1]") == 0) {
        host = "[::1]";
        host_end = host_start + 5;
    }
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
    if (host_end < uri.size() && uri[host_end] == ':') {
        const std::size_t port_end = uri.find_first_of("/?", host_end + 1);
        const std::string port = uri.substr(host_end + 1, port_end - host_end - 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
    }
    return true;
}

std::string with_query(const std::string& uri, const Pairs& pairs) {
    const char separator = uri.find('?') == std::string::npos ? '?' : '&';
    return uri + separator + form_encode(pairs);
}

std::string html_escape(const std::string& text) {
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

std::string page(const std::string& title, const std::string& body_html) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
           html_escape(title) +
           "</title><style>body{font-family:sans-serif;max-width:32em;margin:3em auto}"
           "button{margin-right:1em;padding:.4em 1.2em}</style></head><body><h1>" +
           html_escape(title) + "</h1>\n" + body_html + "\n</body></html>\n";
}

std::string consent_page(const std::string& request_id, const std::string& client_id,
                         const std::string& scope, const std::string& audience) {
    return page("Sign in", "<p>The application <code>" + html_escape(client_id) +
                               "</code> asks for access to <code>" + html_escape(audience) +
                               "</code> with the scopes <code>" + html_escape(scope) +
                               "</code>.</p>\n"
                               "<form method=\"post\" action=\"/authorize/decision\">"
                               "<input type=\"hidden\" name=\"request\" value=\"" +
                               html_escape(request_id) +
                               "\">"
                               "<button name=\"decision\" value=\"approve\">Approve</button>"
                               "<button name=\"decision\" value=\"deny\">Deny</button></form>");
}

std::string activate_page(const std::string& user_code, const std::string& message) {
    const std::string note = message.empty() ? "" : "<p>" + html_escape(message) + "</p>\n";
    return page("Device activation",
                note +
                    "<form method=\"post\" action=\"/activate\"><p><label>User code "
                    "<input name=\"user_code\" value=\"" +
                    html_escape(user_code) +
                    "\" autocomplete=\"off\"></label></p>"
                    "<button name=\"decision\" value=\"approve\">Approve</button>"
                    "<button name=\"decision\" value=\"deny\">Deny</button></form>");
}

std::string error_page(const std::string& error, const std::string& description) {
    return page("Sign-in error", "<p><strong>" + html_escape(error) +
                                     "</strong>: " + html_escape(description) + "</p>");
}

}  // namespace torvexauth::standin::web
