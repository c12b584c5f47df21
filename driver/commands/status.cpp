// "torvexauth status": the status report, for people or as JSON.
#include <cmath>
#include <cstdio>
#include <string>

#include "commands.h"
#include "core/json_text.h"
#include "core/runtime.h"
#include "core/terminal_text.h"
#include "core/whole_numbers.h"
#include "status_report.h"
#include "store/credentials_json.h"
#include "store/store_path.h"
#include "torvexauth/dotenv.h"

namespace torvexauth::driver {

namespace {

// Human wording for each NextRun; the 30 minutes in the Refresh text restates kRefreshAgeSeconds
// in status_report.cpp, so a change to that age must change this text too.
std::string_view nextRunText(NextRun next) {
    switch (next) {
        case NextRun::Use:
            return "uses the stored tokens";
        case NextRun::Refresh:
            return "refreshes the tokens (they are 30 minutes old or older)";
        case NextRun::SignIn:
            return "signs in anew";
    }
    // Reached only by a value outside the three enumerators, which then shows as empty text.
    return {};
}

// Machine form of NextRun, written as "next_run" in the JSON report.
std::string_view nextRunKey(NextRun next) {
    switch (next) {
        case NextRun::Use:
            return "use";
        case NextRun::Refresh:
            return "refresh";
        case NextRun::SignIn:
            return "sign_in";
    }
    return {};
}

// Emptiness is judged on the raw text; anything else is made terminal safe before it is shown.
std::string orUnknown(const std::string& text) {
    return text.empty() ? "unknown" : internal::terminalSafe(text);
}

// Both names give "user <email>", one gives that one alone, and none gives empty text, which
// humanReport turns into a bare "Signed in".
std::string who(const StatusReport& report) {
    const std::string user = internal::terminalSafe(report.user);
    const std::string email = internal::terminalSafe(report.email);
    if (!user.empty() && !email.empty()) return user + " <" + email + ">";
    return !user.empty() ? user : email;
}

// For an expiry two hours ahead this gives the local calendar time plus ", in 2 hours"; outside
// the system clock's range calendarTime gives nullopt and the raw number from std::to_string is
// shown instead.
std::string expiryText(const StatusReport& report, double nowSeconds) {
    if (!report.idTokenExpiry) return "unknown";
    const double exp = *report.idTokenExpiry;
    const std::optional<std::string> at = calendarTime(exp);
    const std::string shown = at ? *at : std::to_string(exp);
    return shown + ", " + relativeTime(exp - nowSeconds);
}

// A report that is not signed in is a single line with its reason; otherwise a header line follows
// with indented label lines whose labels are padded to one width.
std::string humanReport(const StatusReport& report, double nowSeconds) {
    if (!report.signedIn) return "Not signed in: " + internal::terminalSafe(report.reason) + "\n";
    const std::string name = who(report);
    std::string text = name.empty() ? "Signed in\n" : "Signed in as " + name + "\n";
    const auto line = [&](std::string_view label, const std::string& value) {
        text += "  " + std::string(label) + value + "\n";
    };
    line("Credentials file: ", internal::terminalSafe(report.path));
    line("Issuer:           ", orUnknown(report.issuer));
    std::string updated = orUnknown(report.updated);
    // The stored value is an age, positive for the past, so it is negated: an age of 600 gives "10
    // minutes ago".
    if (report.updatedAgeSeconds) {
        updated += ", " + relativeTime(-static_cast<double>(*report.updatedAgeSeconds));
    } else {
        updated += " (not a time stamp)";
    }
    line("Updated:          ", updated);
    line("ID token expires: ", expiryText(report, nowSeconds));
    line("Next run:         ", std::string(nextRunText(report.nextRun)));
    return text;
}

// A JSON string. Beside what JSON requires, DEL and the C1 controls are
// escaped too, so that the text is safe on a terminal as well: a script may
// well print what it got.
void appendString(std::string& out, const std::string& text) {
    // The text is escaped for JSON first and then scanned again, so the extra escapes only see
    // valid UTF-8.
    std::string escaped;
    internal::appendJSONString(escaped, text);  // invalid UTF-8 becomes U+FFFD
    char hex[8];
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const auto byte = static_cast<unsigned char>(escaped[i]);
        // Zero at the end, so a lead byte 0xC2 in last place is copied unchanged.
        const auto next = i + 1 < escaped.size() ? static_cast<unsigned char>(escaped[i + 1]) : 0u;
        if (byte == 0x7F) {
            out += "\\u007f";
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // NOLINTNEXTLINE(cert-err33-c): cannot fail: the buffer fits "\u009f" and its end
            std::snprintf(hex, sizeof hex, "\\u%04x", next);
            out += hex;
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
}

// Anything beyond the opening "{" means a member precedes, so every member but the first gets ", "
// before its key.
void appendMember(std::string& out, std::string_view key) {
    out += out.size() > 1 ? ", \"" : "\"";
    out.append(key).append("\": ");
}

// JSON has no NaN or infinities, so these and absent values become null.
void appendNumberOrNull(std::string& out, std::optional<double> value) {
    if (!value || !std::isfinite(*value)) {
        out += "null";
        return;
    }
    // A true return from appendJSONReal is answered with null.
    if (internal::appendJSONReal(out, *value)) out += "null";
}

// Every key is written on every run, in a fixed order, with null for values that are absent, so
// the output's shape never depends on the file.
std::string jsonReport(const StatusReport& report, double nowSeconds) {
    std::string out = "{";
    const auto text = [&](std::string_view key, const std::string& value) {
        appendMember(out, key);
        appendString(out, value);
    };
    const auto textOrNull = [&](std::string_view key, const std::optional<std::string>& value) {
        appendMember(out, key);
        if (value)
            appendString(out, *value);
        else
            out += "null";
    };
    const auto number = [&](std::string_view key, std::optional<double> value) {
        appendMember(out, key);
        appendNumberOrNull(out, value);
    };

    appendMember(out, "signed_in");
    out += report.signedIn ? "true" : "false";
    text("reason", report.reason);
    text("path", report.path);
    text("user", report.user);
    text("email", report.email);
    text("issuer", report.issuer);
    text("updated", report.updated);
    number("updated_age_seconds", report.updatedAgeSeconds
                                      ? std::optional<double>(*report.updatedAgeSeconds)
                                      : std::nullopt);
    // Null both when no expiry is known and when calendarTime cannot place it.
    textOrNull("id_token_expires",
               report.idTokenExpiry ? calendarTime(*report.idTokenExpiry) : std::nullopt);
    number("id_token_exp", report.idTokenExpiry);
    // Floored, not truncated: an expiry 100.3 seconds ahead gives 100, and a past one gives a
    // negative count.
    number("id_token_expires_in_seconds",
           report.idTokenExpiry
               ? std::optional<double>(internal::floorToWhole(*report.idTokenExpiry - nowSeconds))
               : std::nullopt);
    text("next_run", std::string(nextRunKey(report.nextRun)));
    out += "}\n";
    return out;
}

}  // namespace

// One clock reading serves both readStatus and the relative times, so the age and the expiry are
// judged as of the same instant.
int runStatus(bool json) {
    loadDotEnv();
    const internal::Runtime& runtime = internal::systemRuntime();
    const internal::TimePoint now = runtime.now();
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const StatusReport report = readStatus(internal::credentialsFilePath(), now);
    const std::string text =
        json ? jsonReport(report, nowSeconds) : humanReport(report, nowSeconds);
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fputs(text.c_str(), stdout);
    // The exit status is the same for JSON and text: 0 when signed in, 1 when not.
    return report.signedIn ? 0 : 1;
}

}  // namespace torvexauth::driver
