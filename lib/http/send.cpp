#include "http/send.h"

#include <cctype>
#include <utility>

namespace torvexauth::internal {

namespace {

using Kind = SendOutcome::Kind;

SendOutcome classify(HttpResult sent) {
    SendOutcome outcome;
    outcome.status = sent.value.status;
    if (!sent.err) {
        outcome.kind = Kind::Answered;
        outcome.body = std::move(sent.value.body);
        return outcome;
    }
    outcome.kind = outcome.status == 0 ? Kind::NoAnswer : Kind::BodyUnreadable;
    outcome.text = sent.err.text();
    return outcome;
}

// The scheme of `url` in lower case; empty when it has none.
std::string schemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// An https page may send its reader on over https or (for a plain page
// reached by a redirect) anywhere, but never down to plain http, where the
// answer could be forged on the way.
bool isDowngrade(std::string_view from, std::string_view to) {
    return schemeOf(from) == "https" && schemeOf(to) == "http";
}

SendOutcome stopped(long status, std::string text) {
    SendOutcome outcome;
    outcome.kind = Kind::RedirectStopped;
    outcome.status = status;
    outcome.text = std::move(text);
    return outcome;
}

}  // namespace

SendOutcome sendToProvider(const HttpRequest& request) {
    const ProviderClientChoice choice = chooseProviderClient();
    if (choice.parseError) {
        SendOutcome outcome;
        outcome.kind = Kind::NotSent;
        outcome.text = choice.parseFailureText();
        return outcome;
    }
    return sendOnce(choice.client(), request);
}

SendOutcome sendOnce(HttpClient& client, const HttpRequest& request) {
    return classify(client.send(request));
}

SendOutcome fetch(std::string_view url, BodyUse use) {
    return fetch(defaultClient(), url, use);
}

SendOutcome fetch(HttpClient& client, std::string_view url, BodyUse use) {
    HttpRequest request;
    request.url = std::string(url);
    request.use = use;
    for (int redirects = 0;; ++redirects) {
        HttpResult sent = client.send(request);
        // A discarded body that broke off still brought its status.
        if (sent.err && sent.value.status != 0 && use == BodyUse::Discard) sent.err = {};
        if (sent.err || sent.value.location.empty()) return classify(std::move(sent));
        const long status = sent.value.status;
        if (redirects == kRedirectLimit) {
            return stopped(status,
                           "Maximum (" + std::to_string(kRedirectLimit) + ") redirects followed");
        }
        if (isDowngrade(request.url, sent.value.location)) {
            return stopped(status, "refused a redirect from https to http: " + request.url +
                                       " -> " + sent.value.location);
        }
        request.url = std::move(sent.value.location);
    }
}

}  // namespace torvexauth::internal
