#include "http/send.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace torvexauth::internal {

namespace {

using Kind = SendOutcome::Kind;

SendOutcome classify(HTTPResult sent) {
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

SendOutcome sendToProvider(const HTTPRequest& request) {
    const ProviderClientChoice choice = chooseProviderClient();
    if (choice.parseError) {
        SendOutcome outcome;
        outcome.kind = Kind::NotSent;
        outcome.text = choice.parseFailureText();
        return outcome;
    }
    return sendOnce(choice.client(), request);
}

SendOutcome sendOnce(HTTPClient& client, const HTTPRequest& request) {
    return classify(client.send(request));
}

SendOutcome fetch(std::string_view url, BodyUse use) {
    return fetch(defaultClient(), url, use);
}

SendOutcome fetch(HTTPClient& client, std::string_view url, BodyUse use) {
    FetchGroup group(client);
    return group.finish(group.start(url, use));
}

FetchGroup::FetchGroup(HTTPClient& client) : exchanges_(client.exchanges()) {}

FetchGroup::ID FetchGroup::start(std::string_view url, BodyUse use) {
    Hops hops;
    hops.request.url = std::string(url);
    hops.request.use = use;
    hops.exchange = exchanges_->start(hops.request);
    fetches_.push_back(std::move(hops));
    return fetches_.size() - 1;
}

SendOutcome FetchGroup::finish(ID id) {
    while (!fetches_.at(id).outcome) {
        auto [exchange, sent] = exchanges_->next();
        // Every hop of a running GET is in flight, so an exchange of no GET
        // means the set had nothing left: its error ends the one waited for.
        if (!advance(exchange, sent)) fetches_[id].outcome = classify(std::move(sent));
    }
    return std::move(*fetches_[id].outcome);
}

// Takes the answer of one hop: the GET ends with it, or goes on to the hop
// its redirect names.
bool FetchGroup::advance(HTTPExchanges::ID exchange, HTTPResult& sent) {
    const auto at = std::find_if(fetches_.begin(), fetches_.end(), [&](const Hops& hops) {
        return !hops.outcome && hops.exchange == exchange;
    });
    if (at == fetches_.end()) return false;
    Hops& hops = *at;
    // A discarded body that broke off still brought its status.
    if (sent.err && sent.value.status != 0 && hops.request.use == BodyUse::Discard) sent.err = {};
    if (sent.err || sent.value.location.empty()) {
        hops.outcome = classify(std::move(sent));
        return true;
    }
    const long status = sent.value.status;
    if (hops.redirects == kRedirectLimit) {
        hops.outcome =
            stopped(status, "Maximum (" + std::to_string(kRedirectLimit) + ") redirects followed");
        return true;
    }
    if (isDowngrade(hops.request.url, sent.value.location)) {
        hops.outcome =
            stopped(status, "refused a redirect from https to http: " + hops.request.url + " -> " +
                                sent.value.location);
        return true;
    }
    ++hops.redirects;
    hops.request.url = std::move(sent.value.location);
    hops.exchange = exchanges_->start(hops.request);
    return true;
}

}  // namespace torvexauth::internal
