// Proxy settings in the environment, resolved by this library rather than by
// libcurl: libcurl's own reading of the standard variables differs from the
// usual meaning (it reads lower-case names first, has no "http://" default for
// every scheme-less value and matches NO_PROXY differently), and the
// provider's own proxy variable must be parsed strictly by RFC 3986.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "torvexauth/error.h"

namespace torvexauth::internal {

// A proxy as handed to libcurl: the address without credentials, and the
// credentials apart, percent-decoded.
struct ProxyTarget {
    std::string scheme;   // lower-case: "http", "https", "socks5" or "socks5h"
    std::string address;  // "scheme://host[:port]", IPv6 hosts in brackets
    std::string user;
    std::string password;
};

// A proxy URL that parsed by RFC 3986, but may still name no usable proxy.
struct ParsedProxyURL {
    std::string scheme;  // as written, empty for a relative reference
    std::string host;    // without brackets; empty when there is no authority
    bool ipv6 = false;
    std::string port;
    std::string userInfo;  // still percent-encoded
};

// Parses `value` as an RFC 3986 URI reference. The error text names the
// offset of the first offending character but never the value itself, which
// may hold a password.
Result<ParsedProxyURL> parseProxyURL(std::string_view value);

// The proxy that `url` names, or an error when its scheme is not one that a
// proxy is spoken to with (http, https, socks5, socks5h) or it has no host.
Result<ProxyTarget> proxyTarget(const ParsedProxyURL& url);

// The proxy for a request to `targetURL` by the standard variables:
// HTTPS_PROXY for https, HTTP_PROXY for http (upper-case names before
// lower-case ones), nothing when NO_PROXY matches the target's host. A value
// without a scheme or host is read as "http://" followed by the value.
// nullopt: connect directly. An error: the variable names no usable proxy.
Result<std::optional<ProxyTarget>> proxyFromEnvironment(std::string_view targetURL);

// Whether the NO_PROXY list `noProxy` sends `host` (lower-case, IPv6 without
// brackets) on port `port` directly. Entries are separated by commas: "*"
// matches every host; an IP address or CIDR block matches addresses; a name
// matches itself and its subdomains (a leading "." or "*." only subdomains);
// an entry with ":port" matches only that port.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// See http.h.
std::string maskProxyPassword(std::string_view value);

}  // namespace torvexauth::internal
