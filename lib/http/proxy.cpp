#include "http/proxy.h"

#include <arpa/inet.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace torvexauth::internal {

namespace {

// Owns the members uriparser allocates for one parsed URI.
class ParsedURI {
  public:
    ParsedURI() = default;
    // Copying is deleted because the destructor frees the parsed members; two copies would free
    // them twice.
    ParsedURI(const ParsedURI&) = delete;
    ParsedURI& operator=(const ParsedURI&) = delete;
    ~ParsedURI() {
        // parsed_ is set only after a successful parse, so members are freed only when a parse
        // succeeded.
        if (parsed_) uriFreeUriMembersA(&uri_);
    }

    // Returns the offset of the offending character on failure.
    std::optional<std::size_t> parse(std::string_view text) {
        const char* errorPos = nullptr;
        const int rc =
            uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos);
        if (rc != URI_SUCCESS) {
            // The offset counts from the start of `text`; when uriparser gives no position, the
            // whole length is reported.
            return errorPos ? static_cast<std::size_t>(errorPos - text.data()) : text.size();
        }
        parsed_ = true;
        return std::nullopt;
    }
    const UriUriA& uri() const { return uri_; }

  private:
    UriUriA uri_{};
    bool parsed_ = false;
};

std::string rangeText(const UriTextRangeA& range) {
    // A component that is absent has null pointers, so absent and empty components both come out
    // as "".
    if (!range.first || !range.afterLast) return {};
    return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

// Lowers ASCII A-Z only, whatever the locale; every other byte is left as it is.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" needs two hex digits after it, else it is kept as written: "p%40ss" becomes
        // "p@ss", while "a%2" stays "a%2".
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The first of the variables that is set and not empty.
std::string firstSetVariable(const char* upper, const char* lower) {
    // An empty upper-case variable falls through to the lower-case one; both unset or empty give
    // "".
    for (const char* name : {upper, lower}) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): env written only at start-up, before threads
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

std::string_view trim(std::string_view text) {
    // Only spaces and tabs are trimmed; an all-blank entry becomes empty and noProxyMatches skips
    // it.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6), so that one
// comparison serves both families.
std::optional<std::array<unsigned char, 16>> parseAddress(std::string_view text) {
    const std::string s(text);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return bytes;
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return bytes;
}

bool inBlock(std::string_view cidr, std::string_view host) {
    const auto slash = cidr.find('/');
    const auto network = parseAddress(cidr.substr(0, slash));
    const auto address = parseAddress(host);
    if (!network || !address) return false;
    // entryMatches calls this only for entries holding "/", so `slash` is a real position here.
    const std::string lengthText(cidr.substr(slash + 1));
    char* end = nullptr;
    long length = std::strtol(lengthText.c_str(), &end, 10);
    // The family is taken from the network part: no ":" means IPv4, whose prefix may be at most
    // 32.
    const bool v4 = cidr.substr(0, slash).find(':') == std::string_view::npos;
    if (lengthText.empty() || *end != '\0' || length < 0 || length > (v4 ? 32 : 128)) return false;
    if (v4) length += 96;  // IPv4 sits in the last 32 bits of the mapped form
    for (long bit = 0; bit < length; ++bit) {
        // Bits are taken most significant first within each byte.
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if (((*network)[bit / 8] & mask) != ((*address)[bit / 8] & mask)) return false;
    }
    return true;
}

// Splits a NO_PROXY entry into host and port: "[::1]:80", "host:80", "::1".
std::pair<std::string_view, std::string_view> splitEntry(std::string_view entry) {
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        // An unclosed bracket leaves the whole entry as the host, which then matches no address.
        if (close == std::string_view::npos) return {entry, {}};
        const auto rest = entry.substr(close + 1);
        return {entry.substr(1, close - 1),
                rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
    }
    const auto colon = entry.find(':');
    // Exactly one colon means "host:port"; two or more mean a bare IPv6 address with no port.
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        return {entry.substr(0, colon), entry.substr(colon + 1)};
    }
    return {entry, {}};
}

bool entryMatches(std::string_view entry, std::string_view host, std::string_view port) {
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) return inBlock(entry, host);
    auto [entryHost, entryPort] = splitEntry(entry);
    if (!entryPort.empty() && entryPort != port) return false;
    if (entryHost.empty()) return false;
    // A host that is not an address yields nullopt, which never equals a parsed entry.
    if (const auto address = parseAddress(entryHost)) return address == parseAddress(host);
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    // A leading dot matches subdomains only: ".example.com" matches "a.example.com" but not
    // "example.com".
    if (entryHost.starts_with('.')) return host.ends_with(entryHost);
    // A plain name needs a dot before the suffix, so "example.com" matches "a.example.com" but not
    // "badexample.com".
    return host == entryHost || (host.size() > entryHost.size() && host.ends_with(entryHost) &&
                                 host[host.size() - entryHost.size() - 1] == '.');
}

// Gives NO_PROXY entries with a port something to compare against when the target URL names none;
// other schemes get "", which no ported entry matches.
std::string defaultPort(std::string_view scheme) {
    if (scheme == "https") return "443";
    if (scheme == "http") return "80";
    return {};
}

}  // namespace

Result<ParsedProxyURL> parseProxyURL(std::string_view value) {
    ParsedURI parsed;
    if (const auto at = parsed.parse(value)) {
        return {{},
                Error::plain("not a URI by RFC 3986: unexpected character at offset " +
                             std::to_string(*at))};
    }
    const UriUriA& uri = parsed.uri();
    ParsedProxyURL out;
    // Each range is copied into a string before `parsed` is destroyed at return.
    out.scheme = rangeText(uri.scheme);
    out.host = rangeText(uri.hostText);
    // ip6 is set only for a bracketed IPv6 literal; proxyTarget puts the brackets back.
    out.ipv6 = uri.hostData.ip6 != nullptr;
    out.port = rangeText(uri.portText);
    out.userInfo = rangeText(uri.userInfo);
    return {std::move(out), {}};
}

Result<ProxyTarget> proxyTarget(const ParsedProxyURL& url) {
    ProxyTarget target;
    target.scheme = lowerCase(url.scheme);
    // The scheme is compared in lower case, but the error quotes it as written.
    if (target.scheme != "http" && target.scheme != "https" && target.scheme != "socks5" &&
        target.scheme != "socks5h") {
        return {{}, Error::plain("proxy: unknown scheme \"" + url.scheme + "\"")};
    }
    if (url.host.empty()) return {{}, Error::plain("proxy: no host in the proxy URL")};
    target.address = target.scheme + "://" + (url.ipv6 ? "[" + url.host + "]" : url.host);
    if (!url.port.empty()) target.address += ":" + url.port;
    const auto colon = url.userInfo.find(':');
    target.user = percentDecode(std::string_view(url.userInfo).substr(0, colon));
    if (colon != std::string::npos) {
        target.password = percentDecode(std::string_view(url.userInfo).substr(colon + 1));
    }
    return {std::move(target), {}};
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
    while (!noProxy.empty()) {
        const auto comma = noProxy.find(',');
        const std::string entry = lowerCase(trim(noProxy.substr(0, comma)));
        // Empty entries such as those between ",," are skipped; the first matching entry decides.
        if (!entry.empty() && entryMatches(entry, host, port)) return true;
        if (comma == std::string_view::npos) break;
        noProxy.remove_prefix(comma + 1);
    }
    return false;
}

Result<std::optional<ProxyTarget>> proxyFromEnvironment(std::string_view targetURL) {
    auto target = parseProxyURL(targetURL);
    if (target.err) return {std::nullopt, {}};  // the request itself will report the URL
    const std::string scheme = lowerCase(target.value.scheme);
    std::string value;
    // Schemes other than https and http get no variable and so connect directly.
    if (scheme == "https")
        value = firstSetVariable("HTTPS_PROXY", "https_proxy");
    else if (scheme == "http")
        value = firstSetVariable("HTTP_PROXY", "http_proxy");
    if (value.empty()) return {std::nullopt, {}};

    std::string port = target.value.port.empty() ? defaultPort(scheme) : target.value.port;
    if (noProxyMatches(firstSetVariable("NO_PROXY", "no_proxy"), lowerCase(target.value.host),
                       port)) {
        return {std::nullopt, {}};
    }

    // "proxy:3128" parses with "proxy" as its scheme and no host: it means
    // an http proxy, as it does for every other program.
    auto proxy = parseProxyURL(value);
    if (proxy.err || proxy.value.scheme.empty() || proxy.value.host.empty()) {
        proxy = parseProxyURL("http://" + value);
    }
    if (proxy.err) {
        // The value is masked because it may carry a password.
        return {std::nullopt, Error::plain("invalid proxy address " + maskProxyPassword(value) +
                                           ": " + proxy.err.text())};
    }
    auto resolved = proxyTarget(proxy.value);
    if (resolved.err) return {std::nullopt, std::move(resolved.err)};
    return {std::move(resolved.value), {}};
}

namespace {

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool isSchemeName(std::string_view text) {
    // Distinguishes a scheme's "://" from one inside the user information.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::string maskProxyPassword(std::string_view value) {
    // The authority starts after "scheme://" (or "//"), else at the start of
    // a value written without a scheme. A "://" after anything that is no
    // scheme name belongs to the user information ("user:pa://ss@proxy").
    // That ends at the last "@": a password may hold an unescaped "@" or "/"
    // in a value that does not parse, so this errs toward hiding too much
    // rather than too little.
    std::size_t start = 0;
    if (const auto sep = value.find("://");
        sep != std::string_view::npos && isSchemeName(value.substr(0, sep)))
        start = sep + 3;
    else if (value.starts_with("//"))
        start = 2;
    const auto at = value.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(value);
    const auto colon = value.find(':', start);
    // No colon before the last "@", or an empty password ("user:@proxy"), leaves nothing to hide.
    if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(value);
    std::string out(value.substr(0, colon + 1));
    out += "xxxxx";
    out += value.substr(at);
    return out;
}

}  // namespace torvexauth::internal
