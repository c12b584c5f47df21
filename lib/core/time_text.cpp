/*
 * Reads RFC 3339 stamps with a hand-written scanner and writes local time in the same form.
 * readFields moves one cursor through the text with digits and literal, filling Fields or
 * returning a reason. parseRfc3339 then checks the calendar date and builds the UTC instant by
 * subtracting the offset. It adds the fraction in a wide count. formatRfc3339Local goes the other
 * way, through localtime_r and strftime, taking the offset from tm_gmtoff.
 */
#include "core/time_text.h"

#include <cstdio>
#include <ctime>
#include <optional>

namespace torvexauth::internal {

namespace {

// Reads exactly `width` decimal digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
    // The width is checked before any byte is read, and on failure `at` does not move.
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    at += width;
    return value;
}

bool literal(std::string_view text, std::size_t& at, char expected) {
    if (at >= text.size() || text[at] != expected) return false;
    ++at;
    return true;
}

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::chrono::nanoseconds fraction{0};
    std::chrono::minutes offset{0};
};

// Returns the reason for a failure, or nothing.
std::optional<std::string> readFields(std::string_view text, Fields& f) {
    std::size_t at = 0;
    // Each field has a fixed width and a range, and must be followed by its separator; `after` 0
    // means none is required. For example "2024-13-01T…" stops with "month out of range".
    auto number = [&](int& out, std::size_t width, int low, int high, const char* what,
                      char after) -> std::optional<std::string> {
        const auto value = digits(text, at, width);
        if (!value) return std::string("expected the ") + what;
        if (*value < low || *value > high) return std::string(what) + " out of range";
        out = *value;
        if (after && !literal(text, at, after))
            return std::string("expected \"") + after + "\" after the " + what;
        return std::nullopt;
    };
    if (auto e = number(f.year, 4, 0, 9999, "year", '-')) return e;
    if (auto e = number(f.month, 2, 1, 12, "month", '-')) return e;
    // Any day up to 31 passes here whatever the month; the calendar check comes after reading.
    if (auto e = number(f.day, 2, 1, 31, "day", 'T')) return e;
    if (auto e = number(f.hour, 2, 0, 23, "hour", ':')) return e;
    if (auto e = number(f.minute, 2, 0, 59, "minute", ':')) return e;
    // The range stops at 59, so a leap second ":60" is refused.
    if (auto e = number(f.second, 2, 0, 59, "second", 0)) return e;
    if (literal(text, at, '.')) {
        std::size_t count = 0;
        long long nanos = 0;
        // Any number of digits is accepted, but only the first nine count. For ".5", count is 1
        // and nanos is 5; the scaling below multiplies by 10 eight times, giving 500000000 ns.
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
            if (count < 9) nanos = nanos * 10 + (text[at] - '0');
        }
        if (count == 0) return "expected digits after the decimal point";
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
        f.fraction = std::chrono::nanoseconds(nanos);
    }
    // Only an upper-case "Z" is taken as UTC; nothing may follow it.
    if (literal(text, at, 'Z'))
        return at == text.size() ? std::nullopt
                                 : std::optional<std::string>("extra text after the time");
    // The sign is read before literal consumes it.
    const bool west = at < text.size() && text[at] == '-';
    if (!literal(text, at, '+') && !literal(text, at, '-'))
        return "expected \"Z\" or a zone offset";
    int hours = 0, minutes = 0;
    if (auto e = number(hours, 2, 0, 23, "offset hours", ':')) return e;
    if (auto e = number(minutes, 2, 0, 59, "offset minutes", 0)) return e;
    if (at != text.size()) return "extra text after the time";
    // For example "+05:30" gives 330 minutes and "-08:00" gives -480.
    f.offset = std::chrono::minutes((west ? -1 : 1) * (hours * 60 + minutes));
    return std::nullopt;
}

}  // namespace

Result<Instant> parseRfc3339(std::string_view text) {
    Fields f;
    std::optional<std::string> reason = readFields(text, f);
    using namespace std::chrono;
    const year_month_day date{year(f.year), month(static_cast<unsigned>(f.month)),
                              day(static_cast<unsigned>(f.day))};
    // Checked only when the fields themselves read well; this refuses dates such as "2023-02-29"
    // or "2024-04-31".
    if (!reason && !date.ok()) reason = "day out of range";
    if (reason) {
        return {{},
                Error::plain("parsing time \"" + std::string(text) + "\" as RFC 3339: " + *reason)};
    }
    const auto local = sys_days(date) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
    // The offset says how far the written clock is ahead of UTC.
    const sys_seconds utc = local - f.offset;
    return {Instant(utc.time_since_epoch()) + f.fraction, {}};
}

std::string formatRfc3339Local(TimePoint at) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(stamp, length);
    const long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    // Seconds in the offset are dropped: -19800 s gives a magnitude of 330 minutes, printed as
    // "-05:30".
    const long magnitude = (offset < 0 ? -offset : offset) / 60;
    char zone[40];
    // NOLINTNEXTLINE(cert-err33-c): fits: 40 bytes hold a sign and two longs
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return out + zone;
}

}  // namespace torvexauth::internal
