#include "verify/key_set.h"

#include <algorithm>
#include <chrono>

#include "core/json_decode.h"
#include "core/whole_numbers.h"
#include "http/send.h"

namespace torvexauth::internal {

namespace {

using std::chrono::milliseconds;

// Backoff between fetch attempts: short enough that a provider hiccup costs
// the user a second or two, bounded so that an outage fails within seconds.
constexpr milliseconds kFirstInterval{500};
constexpr double kSpread = 0.5;  // each wait is drawn from interval ± 50 %
constexpr double kMultiplier = 1.5;
constexpr milliseconds kLargestInterval{60'000};
constexpr std::chrono::minutes kLargestElapsed{15};
constexpr int kRetries = 3;

// One attempt: GET and decode. The status is not looked at: an error page
// fails in the decoder, and a JSON error answer yields a set without keys.
Result<Jwks> fetchOnce(std::string_view jwksURL) {
    const SendOutcome answer = fetch(jwksURL, BodyUse::Keep);
    if (answer.kind != SendOutcome::Kind::Answered) return {{}, Error::plain(answer.text)};
    Jwks set;
    // The body is read as a stream: the first JSON value counts, the rest not.
    if (Error err = decodeJSON(answer.body, set, JSONInput::FirstValue)) {
        return {{}, std::move(err)};
    }
    return {std::move(set), {}};
}

milliseconds randomizedWait(milliseconds interval, const Runtime& runtime) {
    const double base = static_cast<double>(interval.count());
    const double drawn = base * (1.0 - kSpread) + runtime.uniform() * (2.0 * kSpread * base);
    // Rounding to the nearest millisecond keeps the wait inside interval ± 50 %.
    return milliseconds{roundToWhole(drawn)};
}

milliseconds nextInterval(milliseconds interval) {
    const auto grown =
        milliseconds{roundToWhole(static_cast<double>(interval.count()) * kMultiplier)};
    return std::min(grown, kLargestInterval);
}

Result<Jwks> fetchWithBackoff(std::string_view jwksURL, const Runtime& runtime) {
    const auto started = runtime.now();
    milliseconds interval = kFirstInterval;
    for (int retries = 0;; ++retries) {
        Result<Jwks> attempt = fetchOnce(jwksURL);
        if (!attempt.err) return attempt;
        if (retries == kRetries || runtime.now() - started > kLargestElapsed) return attempt;
        runtime.sleep(randomizedWait(interval, runtime));
        interval = nextInterval(interval);
    }
}

}  // namespace

std::string pemFromX5c(std::string_view entry) {
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    pem += entry;
    pem += "\n-----END CERTIFICATE-----";
    return pem;
}

Result<std::string> getPemCert(const std::optional<std::string>& kid, std::string_view jwksURL,
                               const Runtime& runtime) {
    Result<Jwks> set = fetchWithBackoff(jwksURL, runtime);
    if (set.err) return {{}, std::move(set.err)};

    const Error noCertificate(authorizationError, std::string(kNoCertificateText));
    if (!kid) return {{}, noCertificate};

    const auto& keys = set.value.Keys;
    const auto match = std::find_if(keys.begin(), keys.end(),
                                    [&](const JSONWebKeys& key) { return key.Kid == *kid; });
    if (match == keys.end() || match->X5c.empty()) return {{}, noCertificate};
    return {pemFromX5c(match->X5c.front()), {}};
}

}  // namespace torvexauth::internal
