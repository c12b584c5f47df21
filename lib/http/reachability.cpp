#include "torvexauth/reachability.h"

#include <cstdio>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/process_end.h"
#include "http/reachability.h"
#include "http/send.h"

namespace torvexauth {

namespace internal {

namespace {

// Whether a GET counts as failed for the connectivity probe.
bool failed(const SendOutcome& outcome) {
    return outcome.kind != SendOutcome::Kind::Answered;
}

bool statusCountsAsReachable(long status) {
    // 406, 500 and 508 come from a tenant that is up but dislikes a bare
    // GET; a filtering network answers otherwise (403, 404, a redirect).
    return status == 200 || status == 406 || status == 500 || status == 508;
}

Error noInternet(std::string_view web, const std::string& failure) {
    return Error::endingProcess(
        "no internet\nAccess to " + std::string(web) + " failed with error " + failure + "\n", 1,
        Stream::standardError);
}

// The message that names a blocked domain, with advice for the administrator.
void reportBlocked(std::string_view domain, long code) {
    const std::string name(domain);
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fprintf(
        stderr,
        "Domain %s is not reachable, code: %ld.\nYour IT administrator may need to put %s in "
        "the domain whitelist.\nPlease work with your IT administrator.\n",
        name.c_str(), code, name.c_str());
}

// Probes ignore the body, so it is dropped as it arrives.
FetchGroup::ID startProbe(FetchGroup& probes, std::string_view url) {
    return probes.start(url, BodyUse::Discard);
}

// Judges the GET of `web` once it has ended. The connectivity probe, when
// one is needed, runs beside whatever else `probes` still has in flight.
Reachability judge(std::string_view web, const SendOutcome& first, FetchGroup& probes,
                   const Runtime& runtime) {
    if (failed(first)) {
        const SendOutcome probe =
            probes.finish(startProbe(probes, runtime.settings.connectivityProbeURL));
        if (failed(probe)) return {false, 0, noInternet(web, first.text)};
    }
    // Only a GET stopped at a redirect brings an answer although it failed:
    // that redirect is judged. One that ended without an answer at a later
    // hop brings none, whatever the hops before answered.
    const long status = first.kind == SendOutcome::Kind::Answered ||
                                first.kind == SendOutcome::Kind::RedirectStopped
                            ? first.status
                            : 0;
    if (status == 0) return {false, 0, {}};
    if (statusCountsAsReachable(status)) return {true, status, {}};
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fprintf(stderr, "http error code: %ld\n", status);
    return {false, status, {}};
}

// Judges the probe `id` of `url`; names its domain when it is blocked. `end`
// receives a failure that ends the process.
bool blocked(std::string_view url, std::string_view domain, FetchGroup& probes, FetchGroup::ID id,
             const Runtime& runtime, Error& end) {
    Reachability probe = judge(url, probes.finish(id), probes, runtime);
    if (probe.end) {
        end = std::move(probe.end);
        return false;
    }
    if (probe.reachable || probe.code == 0) return false;
    reportBlocked(domain, probe.code);
    return true;
}

}  // namespace

Reachability domainIsReachable(std::string_view web, const Runtime& runtime) {
    FetchGroup probes;
    return judge(web, probes.finish(startProbe(probes, web)), probes, runtime);
}

// Both probes go out at once and are judged in turn, the provider first, so
// that the messages, their order and the exit status are those of probing
// one after the other. The product site's probe may already be on its way
// when the provider's verdict ends the run.
Error checkDomains(const Runtime& runtime) {
    const Settings& settings = runtime.settings;
    const std::string providerURL = settings.providerBaseURL + "/";
    FetchGroup probes;
    const FetchGroup::ID provider = startProbe(probes, providerURL);
    std::optional<FetchGroup::ID> product;
    if (envOrEmpty("TORVEX_VPN").empty()) product = startProbe(probes, settings.productSiteURL);
    Error end;
    bool stop = blocked(providerURL, settings.providerDomainName, probes, provider, runtime, end);
    if (end) return end;
    if (product) {
        stop = blocked(settings.productSiteURL, settings.productDomainName, probes, *product,
                       runtime, end) ||
               stop;
        if (end) return end;
    }
    // The reasons are on standard error already, one set of lines per domain.
    if (stop) return Error::endingProcess({}, 1, Stream::standardError);
    return {};
}

}  // namespace internal

void CheckDomains() {
    (void)internal::orEndProcess(internal::checkDomains(internal::systemRuntime()));
}

}  // namespace torvexauth
