// HTTP for the library, over libcurl. Two kinds of client:
//  - the default client, one per process and safe to share between threads,
//    which honours the standard proxy variables and keeps idle connections
//    for reuse (reachability probes, key-set fetch, and provider requests
//    when TORVEX_AUTH0_HTTP_PROXY is not set);
//  - a proxied client, made for one provider request when
//    TORVEX_AUTH0_HTTP_PROXY names a proxy, and dropped after it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvexauth/error.h"

namespace torvexauth::internal {

// What becomes of an answer's body. Either way the client reads no more of
// it than its limits allow (see ClientLimits).
enum class BodyUse {
    Keep,     // returned whole; a larger body makes the answer unreadable
    Discard,  // read and dropped, so that the connection can be reused; a
              // larger body is cut off and its connection closed
};

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    BodyUse use = BodyUse::Keep;
};

struct HTTPResponse {
    long status = 0;  // 0: no answer arrived
    std::string body;
    // For a 3xx answer with a Location: the absolute URL it names, as
    // libcurl normalises URLs (scheme and host in lower case).
    std::string location;
};

// The outcome of one exchange: one request, one answer; a client never
// follows a redirect by itself. `err` is set when the exchange failed: with
// `value.status` 0 nothing was answered (connection, proxy, TLS, address, or
// silence before the status line); with a status, an answer arrived but its
// body did not (it broke off, went silent, or outgrew the limit).
using HTTPResult = Result<HTTPResponse>;

// Exchanges in flight together, driven by the one thread that made them:
// each runs while the thread waits for any of them. Ending the set ends the
// exchanges still in flight.
class HTTPExchanges {
  public:
    using ID = std::size_t;
    virtual ~HTTPExchanges() = default;
    // Sends `request` beside those already in flight; ids count from 0.
    virtual ID start(const HTTPRequest& request) = 0;
    // Waits until one exchange in flight ends and hands it over. Only called
    // while at least one is in flight.
    virtual std::pair<ID, HTTPResult> next() = 0;
};

class HTTPClient {
  public:
    virtual ~HTTPClient() = default;
    // A new set of exchanges. Connections the client keeps are shared by
    // its sets one after the other, never by two sets at once.
    virtual std::unique_ptr<HTTPExchanges> exchanges() = 0;
    // One exchange on its own.
    HTTPResult send(const HTTPRequest& request) {
        const auto set = exchanges();
        set->start(request);
        return set->next().second;
    }
};

// The process-wide default client.
HTTPClient& defaultClient();

// The client for one request to the provider's token or device endpoints,
// chosen from TORVEX_AUTH0_HTTP_PROXY as it is right now.
struct ProviderClientChoice {
    std::unique_ptr<HTTPClient> proxied;  // null: use defaultClient()
    // Set when the variable does not parse; nothing may be sent then.
    Error parseError;
    // The variable's value with any password masked, for messages.
    std::string maskedValue;

    HTTPClient& client() const { return proxied ? *proxied : defaultClient(); }

    // What every caller says when the variable does not parse.
    std::string parseFailureText() const {
        return "Unable to parse TORVEX_AUTH0_HTTP_PROXY=" + maskedValue +
               ", Error: " + parseError.text();
    }
};
ProviderClientChoice chooseProviderClient();

// `value` with the password of any "user:password@" part replaced by "xxxxx".
// Works on text that is not a valid URL, since the messages that show the
// value appear exactly when it does not parse.
std::string maskProxyPassword(std::string_view value);

}  // namespace torvexauth::internal
