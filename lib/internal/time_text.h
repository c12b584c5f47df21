// RFC 3339 time stamps, as the credentials file holds them in "updated".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "torvexauth/error.h"

namespace torvexauth::internal {

using TimePoint = std::chrono::system_clock::time_point;

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of a second, then "Z" or
// a numeric offset "+hh:mm" / "-hh:mm". Failures read
// `parsing time "<text>" as RFC 3339: <reason>`.
Result<TimePoint> parseRfc3339(std::string_view text);

// `at` in the local time zone with whole seconds and the zone's offset, or
// "Z" when the offset is zero: "2024-05-01T10:00:00+02:00".
std::string formatRfc3339Local(TimePoint at);

}  // namespace torvexauth::internal
