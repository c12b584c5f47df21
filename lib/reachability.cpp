#include "torvexauth/reachability.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/env.h"
#include "internal/http.h"
#include "internal/reachability.h"
#include "internal/settings.h"

namespace torvexauth {

namespace internal {

namespace {

HttpResult get(std::string_view url) {
    HttpRequest request;
    request.url = std::string(url);
    return defaultClient().send(request);
}

bool statusCountsAsReachable(long status) {
    // 406, 500 and 508 come from a tenant that is up but dislikes a bare
    // GET; a filtering network answers otherwise (403, 404, a redirect).
    return status == 200 || status == 406 || status == 500 || status == 508;
}

[[noreturn]] void endForNoInternet(std::string_view web, const Error& failure) {
    std::fprintf(stderr, "no internet\n");
    std::fprintf(stderr, "Access to %.*s failed with error %s\n", static_cast<int>(web.size()),
                 web.data(), failure.text().c_str());
    std::exit(1);
}

// The message that names a blocked domain, with advice for the administrator.
void reportBlocked(std::string_view domain, long code) {
    const std::string name(domain);
    std::fprintf(
        stderr,
        "Domain %s is not reachable, code: %ld.\nYour IT administrator may need to put %s in "
        "the domain whitelist.\nPlease work with your IT administrator.\n",
        name.c_str(), code, name.c_str());
}

bool blocked(std::string_view url, std::string_view domain) {
    const Reachability probe = domainIsReachable(url);
    if (probe.reachable || probe.code == 0) return false;
    reportBlocked(domain, probe.code);
    return true;
}

}  // namespace

Reachability domainIsReachable(std::string_view web) {
    const HttpResult first = get(web);
    // A GET stopped by the redirect limit has failed, yet its last answer is
    // still judged below.
    if (first.err) {
        const HttpResult probe = get(ConnectivityProbeURL);
        if (probe.err) endForNoInternet(web, first.err);
    }
    if (first.value.status == 0) return {false, 0};
    if (statusCountsAsReachable(first.value.status)) return {true, first.value.status};
    std::fprintf(stderr, "http error code: %ld\n", first.value.status);
    return {false, first.value.status};
}

}  // namespace internal

void CheckDomains() {
    bool stop = internal::blocked(std::string(ProviderBaseURL) + "/", ProviderDomainName);
    if (internal::envOrEmpty("TORVEX_VPN").empty())
        stop = internal::blocked(ProductSiteURL, ProductDomainName) || stop;
    if (stop) std::exit(1);
}

}  // namespace torvexauth
