// RFC 3339 time stamps, as the credentials file holds them in "updated".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "torvexauth/error.h"

namespace torvexauth::internal {

using TimePoint = std::chrono::system_clock::time_point;

// A count of nanoseconds wide enough for every stamp from the year 0000 to
// 9999 with any offset, and for its distance to the clock's time: the
// clock's own 64 bits reach only about the years 1678 to 2262.
__extension__ using WideCount = __int128;
using Instant =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<WideCount, std::nano>>;

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of a second, then "Z" or
// a numeric offset "+hh:mm" / "-hh:mm". Every year from 0000 to 9999 is read
// (the proleptic Gregorian calendar). Failures read
// `parsing time "<text>" as RFC 3339: <reason>`.
Result<Instant> parseRfc3339(std::string_view text);

// `at` in the local time zone with whole seconds and the zone's offset, or
// "Z" when the offset is zero: "2024-05-01T10:00:00+02:00".
std::string formatRfc3339Local(TimePoint at);

}  // namespace torvexauth::internal
