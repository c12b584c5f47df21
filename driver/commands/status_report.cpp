#include "status_report.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/whole_numbers.h"
#include "store/credentials_file.h"
#include "torvexauth/store.h"
#include "verify/jws.h"

namespace torvexauth::driver {

namespace {

// The age at which the bare command refreshes the stored tokens.
constexpr std::int64_t kRefreshAgeSeconds = std::int64_t{30} * 60;

// The system clock counts nanoseconds in 64 bits, about 292 years either
// side of 1970; claim times beyond these bounds are shown as numbers.
constexpr double kFirstCalendarSecond = -9.0e9;
constexpr double kLastCalendarSecond = 9.0e9;

// The expiry of the current ID token: the token answer's, read without
// verification (a refresh replaces it there and its claims are never
// verified), else the claims verified at sign-in.
std::optional<double> idTokenExpiry(const TorvexTokenFormat& record) {
    if (record.Pkce && !record.Pkce->IDToken.empty()) {
        const internal::TokenCheck read = internal::parseUnverified(record.Pkce->IDToken);
        if (!read.failed()) {
            if (auto exp = internal::numberClaim(read.token.claims, "exp")) return exp;
        }
    }
    if (record.Token && record.Token->Exp != 0) return record.Token->Exp;
    return std::nullopt;
}

std::string issuerOf(const TorvexTokenFormat& record) {
    if (record.Token && !record.Token->Iss.empty()) return record.Token->Iss;
    if (record.Pkce && !record.Pkce->IDToken.empty()) {
        const internal::TokenCheck read = internal::parseUnverified(record.Pkce->IDToken);
        const auto iss = read.token.claims.find("iss");
        if (!read.failed() && iss != read.token.claims.end() && iss->is_string()) {
            return iss->get<std::string>();
        }
    }
    return {};
}

StatusReport notSignedIn(StatusReport report, std::string reason) {
    report.signedIn = false;
    report.reason = std::move(reason);
    report.nextRun = NextRun::SignIn;
    return report;
}

std::string unit(std::int64_t count, std::string_view name) {
    return std::to_string(count) + " " + std::string(name) + (count == 1 ? "" : "s");
}

}  // namespace

StatusReport readStatus(const std::string& path, internal::TimePoint now) {
    StatusReport report;
    report.path = path;
    // lstat, not open: a missing file is the common "not signed in", told
    // apart from one that is there and cannot be read.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return notSignedIn(std::move(report), "no credentials file at " + path);
    }
    const Result<std::string> text = internal::readCredentialsFile(path);
    if (text.err) {
        return notSignedIn(std::move(report),
                           "the credentials file cannot be read: " + text.err.text());
    }
    TorvexTokenFormat record;
    if (Error err = internal::decodeCredentials(text.value, record)) {
        return notSignedIn(std::move(report),
                           "the credentials file " + path + " is damaged: " + err.text());
    }

    report.user = record.GetUser();
    report.email = record.GetEmail();
    report.issuer = issuerOf(record);
    report.updated = record.Updated;
    report.idTokenExpiry = idTokenExpiry(record);
    const Result<internal::Instant> updated = internal::parseRfc3339(record.Updated);
    if (!updated.err) {
        report.updatedAgeSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - updated.value).count();
    }
    if (record.GetToken().empty()) {
        return notSignedIn(std::move(report),
                           "the credentials file " + path + " holds no access token");
    }
    report.signedIn = true;
    // The bare command refreshes at the age; a stamp it cannot read makes it
    // sign in anew.
    if (!report.updatedAgeSeconds) {
        report.nextRun = NextRun::SignIn;
    } else {
        report.nextRun =
            *report.updatedAgeSeconds >= kRefreshAgeSeconds ? NextRun::Refresh : NextRun::Use;
    }
    return report;
}

std::string relativeTime(double secondsFromNow) {
    const bool past = secondsFromNow < 0;
    const double magnitude = std::fabs(secondsFromNow);
    if (magnitude < 1) return "just now";  // neither "0 seconds ago" nor "in 0 seconds"
    std::string amount;
    if (!std::isfinite(magnitude) || magnitude > 1e15) {
        amount = "ages";
    } else {
        const auto seconds = static_cast<std::int64_t>(magnitude);
        if (seconds < 60) {
            amount = unit(seconds, "second");
        } else if (seconds < 3600) {
            amount = unit(seconds / 60, "minute");
        } else if (seconds < std::int64_t{48} * 3600) {
            amount = unit(seconds / 3600, "hour");
        } else {
            amount = unit(seconds / 86400, "day");
        }
    }
    return past ? amount + " ago" : "in " + amount;
}

std::optional<std::string> calendarTime(double secondsSinceEpoch) {
    if (!(secondsSinceEpoch >= kFirstCalendarSecond && secondsSinceEpoch <= kLastCalendarSecond)) {
        return std::nullopt;
    }
    const auto whole = static_cast<std::int64_t>(internal::floorToWhole(secondsSinceEpoch));
    return internal::formatRfc3339Local(internal::TimePoint(std::chrono::seconds(whole)));
}

}  // namespace torvexauth::driver
