// The one way requests leave this program. Every caller (refresh, code
// exchange, device flow, key set, reachability probes) sends through the two
// functions below and maps the classified outcome to its own results. The
// bounds on time and size live in the clients (see ClientLimits); the
// redirect rules live here.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace torvexauth::internal {

// How many redirects in a row a GET follows before it stops.
constexpr int kRedirectLimit = 10;

struct SendOutcome {
    enum class Kind {
        NotSent,          // a proxy value does not parse; nothing went out
        NoAnswer,         // nothing answered
        RedirectStopped,  // a GET stopped at a redirect it would not follow
        BodyUnreadable,   // an answer arrived, its body did not
        Answered,
    };
    Kind kind = Kind::NoAnswer;
    // The status of the (last) answer; 0 for NotSent and NoAnswer.
    long status = 0;
    std::string body;  // Answered, with BodyUse::Keep
    // Why the outcome is not Answered: the parse failure message (NotSent),
    // or the transport's own wording.
    std::string text;
};

// A request to the provider's token, device-code or revocation endpoints,
// which carry secrets: sent through the client TORVEX_AUTH0_HTTP_PROXY picks
// right now, and never redirected. A 3xx answer is the answer, so that no
// refresh token, code or verifier is sent on to a host that a redirect
// names.
SendOutcome sendToProvider(const HTTPRequest& request);

// One request through `client`, as above.
SendOutcome sendOnce(HTTPClient& client, const HTTPRequest& request);

// A GET through the default client (probes, key set), with redirects
// followed one hop at a time: at most kRedirectLimit in a row, and never
// from https to http. Each hop's body is read within the client's bounds.
// A GET that ends without an answer at any hop has no answer at all.
SendOutcome fetch(std::string_view url, BodyUse use);

// The same GET through `client`.
SendOutcome fetch(HTTPClient& client, std::string_view url, BodyUse use);

// GETs in flight at once, each as fetch sends it, on the thread that made
// the group. Every fetch of the group moves on while the thread waits for
// any one of them, and a redirect's next hop goes out as soon as the
// redirect has arrived. Fetches still running when the group ends are
// broken off.
class FetchGroup {
  public:
    using ID = std::size_t;

    explicit FetchGroup(HTTPClient& client = defaultClient());

    // Starts a GET of `url` beside those already running.
    ID start(std::string_view url, BodyUse use);

    // Waits until the GET `id` has ended, and returns its outcome. Taken
    // once for each id.
    SendOutcome finish(ID id);

  private:
    struct Hops {
        HTTPRequest request;  // the hop in flight, or the last one
        HTTPExchanges::ID exchange = 0;
        int redirects = 0;
        std::optional<SendOutcome> outcome;  // set once the GET has ended
    };

    // False when `exchange` belongs to no running GET.
    bool advance(HTTPExchanges::ID exchange, HTTPResult& sent);

    std::unique_ptr<HTTPExchanges> exchanges_;
    std::vector<Hops> fetches_;
};

}  // namespace torvexauth::internal
