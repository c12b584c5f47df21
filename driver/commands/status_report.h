// What "torvexauth status" tells, gathered from the credentials file alone:
// no request is sent and nothing on disk is created or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time_text.h"

namespace torvexauth::driver {

// What the next run of the bare command will do with the stored tokens.
enum class NextRun {
    Use,      // they are younger than the refresh age
    Refresh,  // they are as old as the refresh age or older
    SignIn,   // there is nothing usable: a sign-in follows
};

struct StatusReport {
    std::string path;
    bool signedIn = false;  // a readable record with an access token
    std::string reason;     // why not, when not
    // The texts come from the file (and from the provider before that) as
    // they are, uncleaned; whoever prints them cleans or escapes them.
    std::string user;
    std::string email;
    std::string issuer;
    std::string updated;
    std::optional<std::int64_t> updatedAgeSeconds;  // absent when "updated" does not parse
    std::optional<double> idTokenExpiry;            // seconds since 1970, absent when unknown
    NextRun nextRun = NextRun::SignIn;
};

// Reads the file at `path` and judges it as of `now`.
StatusReport readStatus(const std::string& path, internal::TimePoint now);

// Text for a time `secondsFromNow` away: "5 minutes ago", "in 2 hours",
// "just now" within a second. Counts are whole units, rounded toward zero.
std::string relativeTime(double secondsFromNow);

// `secondsSinceEpoch` as local RFC 3339 text, or nullopt when the system
// clock cannot hold it.
std::optional<std::string> calendarTime(double secondsSinceEpoch);

}  // namespace torvexauth::driver
