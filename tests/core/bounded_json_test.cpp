// Hostile JSON against every reader: nesting far beyond any real document,
// very many members, texts at and beyond the size limits. Each text is read
// in a child process whose own peak memory and processor time are measured,
// so a crash, a blow-up or a quadratic slowdown shows as such.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "core/json_decode.h"
#include "store/credentials_file.h"
#include "verify/jws.h"
#include "verify/key_set.h"

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in ASan's quarantine (256 MB by default) before reuse,
// which would count as peak memory of the reader.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=8";
}
// Sanitized builds run slower and use more memory, so every limit below is tripled for them.
constexpr long kSanitizerFactor = 3;
#else
constexpr long kSanitizerFactor = 1;
#endif

namespace torvexauth::test {
namespace {

// Generous bounds: a linear reader needs a fraction of either.
constexpr long kPeakKilobytes = 100 * 1024 * kSanitizerFactor;
constexpr double kProcessorSeconds = 15.0 * static_cast<double>(kSanitizerFactor);
constexpr auto kWallLimit = std::chrono::seconds(60 * kSanitizerFactor);

// Nests levels empty lists under "x" inside an outer object beside another member; deepIn(2, b)
// gives {"x":[[]],b}, so the depth is levels + 1, which makes deepIn(63) the 64-level case and
// deepIn(64) the 65-level one.
std::string deepIn(int levels, const std::string& beside) {
    std::string text = "{\"x\":";
    text.append(static_cast<std::size_t>(levels), '[');
    text.append(static_cast<std::size_t>(levels), ']');
    return text + "," + beside + "}";
}

// Distinct member names first, then `last`, the member the reader keeps;
// padded with spaces to exactly `bytes` when that is given.
std::string wideWith(int members, const std::string& last, std::size_t bytes = 0) {
    std::string text = "{";
    // Names k0, k1, ... are distinct, so no member replaces an earlier one.
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":1,";
    text += last + "}";
    // Spaces go right after the opening brace, where they are plain whitespace; a text already at
    // or above bytes is left as it is.
    if (bytes > text.size()) text.insert(1, bytes - text.size(), ' ');
    return text;
}

// Base64url without padding: bits collect in buffer and each full six leave as one digit, the last
// partial group filled with zero bits; "A" (0x41) gives "QQ".
std::string base64URL(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kDigits[(buffer >> bits) & 63];
        }
    }
    if (bits > 0) out += kDigits[(buffer << (6 - bits)) & 63];
    return out;
}

// Wraps the header and claims texts as the first two parts of a three-part token, with a fixed
// last part.
std::string tokenWith(const std::string& header, const std::string& claims) {
    return base64URL(header) + "." + base64URL(claims) + ".c2ln";
}

// What each reader made of a text, as one line.
using Reader = std::function<std::string(const std::string&)>;

// Each reader returns the decoder's error text or a marker value read from the result, so one
// string comparison checks both that reading succeeded and that the right member was kept.
std::string credentialsFile(const std::string& text) {
    TorvexTokenFormat record;
    if (Error err = decodeCredentials(text, record)) return err.text();
    return "updated " + record.Updated;
}

// Member points to a text member of Record, such as &RefreshResponse::AccessToken, so one template
// covers every provider answer.
template <class Record, auto Member>
std::string answer(const std::string& text) {
    Record record;
    if (Error err = decodeJSON(text, record)) return err.text();
    return "filled " + record.*Member;
}

std::string keySet(const std::string& text) {
    Jwks set;
    // FirstValue mode reads the first JSON value and ignores what follows, as decode_test's
    // FirstValueModeIgnoresWhatFollows shows.
    if (Error err = decodeJSON(text, set, JSONInput::FirstValue)) return err.text();
    return std::to_string(set.Keys.size()) + " keys, last " +
           (set.Keys.empty() ? "" : set.Keys.back().Kid);
}

std::string tokenClaims(const std::string& claims) {
    const TokenCheck check = parseUnverified(tokenWith(R"({"alg":"RS256"})", claims));
    if (check.failed()) return check.text;
    return "claims read, sub " + check.token.claims.value("sub", std::string());
}

std::string tokenHeader(const std::string& header) {
    const TokenCheck check = parseUnverified(tokenWith(header, R"({"sub":"s"})"));
    if (check.failed()) return check.text;
    return "header read, kid " + check.token.header.value("kid", std::string());
}

// finished stays false when the child was killed at the wall limit; the figures are the child's
// own, as it printed them.
struct Measured {
    bool finished = false;
    int signal = 0;
    std::string outcome;
    long peakKilobytes = 0;
    double processorSeconds = 0;
};

// Peak resident set size in kB from Linux's VmHWM line; stol skips the spaces after the colon and
// stops before " kB". Returns -1 when no such line exists.
long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

// User plus system time of the calling process so far; measure takes the difference around the
// read alone.
double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Builds the text and reads it in a child. The child's peak mark is reset
// once the text exists (writing "5" to clear_refs), so the peak is that of
// the text plus the reading, not of the test process it was forked from.
Measured measure(const std::function<std::string()>& makeText, const Reader& read) {
    ChildProcess child([&](ChildLink&) {
        const std::string text = makeText();
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        // Timing starts once the text exists, so building it doesn't count toward
        // kProcessorSeconds.
        const double before = processorSeconds();
        const std::string outcome = read(text);
        const double used = processorSeconds() - before;
        // First line holds the peak and the seconds, then the outcome, which may itself span
        // lines.
        std::printf("%ld %f\n%s", peakKilobytes(), used, outcome.c_str());
        return 0;
    });
    Measured measured;
    const auto deadline = std::chrono::steady_clock::now() + kWallLimit;
    // Polls every 20 ms instead of blocking in wait, so a reader stuck in a loop is caught at the
    // deadline.
    while (!child.finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!child.finished()) {
        // The hung child is killed and reaped; the result keeps finished false and the test fails
        // on it.
        child.kill(SIGKILL);
        (void)child.wait();
        return measured;
    }
    const auto exit = child.wait();
    measured.finished = true;
    measured.signal = exit.signal;
    std::istringstream out(exit.output);
    out >> measured.peakKilobytes >> measured.processorSeconds;
    // Consumes the newline after the seconds; getline with '\0' as delimiter then takes the rest
    // of the output whole.
    out.get();
    std::getline(out, measured.outcome, '\0');
    return measured;
}

// The decoder's depth and size messages, word for word; a change to those messages has to be made
// here too.
constexpr const char* kTooDeep = "JSON syntax error: nested deeper than 64 objects and lists";

std::string tooLong(std::size_t limit) {
    return "JSON syntax error: the text is longer than the " + std::to_string(limit) +
           " bytes this reader takes";
}

// One row: a name for the trace, the reader, a generator run inside the child so the text's own
// memory is measured there, and the exact outcome line expected.
struct Case {
    const char* name;
    Reader read;
    std::function<std::string()> text;
    std::string outcome;
};

TEST(BoundedJSON, HostileTextsAreReadInBoundedTimeAndMemory) {
    // The "up to the limit" cases pad their texts to exactly these reader limits, the "one byte
    // over" cases to one more.
    const std::size_t answerLimit = kAnswerBytes;
    const std::size_t fileLimit = kCredentialsJSONBytes;
    const std::string stamp = R"("updated":"2024-05-01T10:00:00Z")";
    const std::string access = R"("access_token":"a")";
    // parseUnverified reports a bad claims part with this message of its own rather than the
    // decoder's depth or size text.
    const std::string tokenError = "token claims are not a base64url JSON object";
    const Case cases[] = {
        // The credentials file.
        {"file: 100,000 nested lists beside a member", credentialsFile,
         [&] { return deepIn(100'000, stamp); }, kTooDeep},
        {"file: 64 levels", credentialsFile, [&] { return deepIn(63, stamp); },
         "updated 2024-05-01T10:00:00Z"},
        {"file: 65 levels", credentialsFile, [&] { return deepIn(64, stamp); }, kTooDeep},
        {"file: 160,000 distinct members", credentialsFile,
         [&] { return wideWith(160'000, stamp); }, "updated 2024-05-01T10:00:00Z"},
        {"file: members up to the limit", credentialsFile,
         [&] { return wideWith(1'200'000, stamp, fileLimit); }, "updated 2024-05-01T10:00:00Z"},
        {"file: one byte over the limit", credentialsFile,
         [&] { return wideWith(1'000, stamp, fileLimit + 1); }, tooLong(fileLimit)},
        // Provider answers.
        {"refresh: 100,000 nested lists", answer<RefreshResponse, &RefreshResponse::AccessToken>,
         [&] { return deepIn(100'000, access); }, kTooDeep},
        {"refresh: members up to the limit", answer<RefreshResponse, &RefreshResponse::AccessToken>,
         [&] { return wideWith(80'000, access, answerLimit); }, "filled a"},
        {"refresh: one byte over the limit", answer<RefreshResponse, &RefreshResponse::AccessToken>,
         [&] { return wideWith(80'000, access, answerLimit + 1); }, tooLong(answerLimit)},
        {"token: nested objects", answer<PKCEResponse, &PKCEResponse::AccessToken>,
         [&] {
             // 100,000 nested objects closed by as many braces, with 1 as the innermost value.
             std::string text;
             for (int i = 0; i < 100'000; ++i) text += "{\"a\":";
             return text + "1" + std::string(100'000, '}');
         },
         kTooDeep},
        {"device: 160,000 members", answer<DeviceCodeResponse, &DeviceCodeResponse::UserCode>,
         [&] { return wideWith(160'000, R"("user_code":"ABCD")"); }, tooLong(answerLimit)},
        // The key set, read as the first value of the body.
        {"key set: nested lists in a certificate chain", keySet,
         [&] {
             return R"({"keys":[{"kid":"k","x5c":)" + std::string(100'000, '[') +
                    std::string(100'000, ']') + "}]}";
         },
         kTooDeep},
        {"key set: 50,000 keys", keySet,
         [&] {
             // The trailing comma after the last key is turned into the list's closing bracket.
             std::string text = R"({"keys":[)";
             for (int i = 0; i < 50'000; ++i) text += R"({"kid":"k)" + std::to_string(i) + "\"},";
             text.back() = ']';
             return text + "}";
         },
         "50000 keys, last k49999"},
        // The parts of a token.
        {"token claims: 100,000 nested lists", tokenClaims,
         [&] { return deepIn(100'000, R"("sub":"s")"); }, tokenError},
        {"token claims: members up to the limit", tokenClaims,
         [&] { return wideWith(80'000, R"("sub":"s")", answerLimit); }, "claims read, sub s"},
        {"token claims: one byte over the limit", tokenClaims,
         [&] { return wideWith(80'000, R"("sub":"s")", answerLimit + 1); }, tokenError},
        {"token header: 100,000 nested objects", tokenHeader,
         [&] {
             // The 100,001st closing brace closes the outer header object that holds "alg" and
             // "x".
             std::string text = R"({"alg":"RS256","x":)";
             for (int i = 0; i < 100'000; ++i) text += "{\"a\":";
             return text + "1" + std::string(100'001, '}');
         },
         "token header is not a base64url JSON object"},
        {"token header: 64 levels", tokenHeader,
         [&] { return deepIn(63, R"("alg":"RS256","kid":"k")"); }, "header read, kid k"},
    };
    // Each case runs in its own child; ASSERT stops at the first hang or crash, while outcome,
    // memory and time use EXPECT so all three are reported.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Measured m = measure(c.text, c.read);
        ASSERT_TRUE(m.finished) << "still reading after " << kWallLimit.count() << " s";
        ASSERT_EQ(m.signal, 0) << "the reader crashed";
        EXPECT_EQ(m.outcome, c.outcome);
        EXPECT_LT(m.peakKilobytes, kPeakKilobytes);
        EXPECT_LT(m.processorSeconds, kProcessorSeconds);
        // Prints each case's time and peak so the margin below the limits shows in the log.
        std::printf("  %-45s %7.2f s %7ld kB\n", c.name, m.processorSeconds, m.peakKilobytes);
    }
}

}  // namespace
}  // namespace torvexauth::test
