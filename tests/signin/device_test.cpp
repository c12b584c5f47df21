// The device flow against the stand-in provider over HTTPS: the forms, the
// prompt, the polling with its pauses (recorded, not slept), and every way
// the flow ends the process, checked in child processes, among them answers
// built to hurt: escape sequences in what is printed, answers that cannot be
// used, nesting and width meant for the decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "child_process.h"
#include "core/process_end.h"
#include "provider_fixture.h"
#include "signin/device_flow.h"
#include "torvexauth/pkce.h"

namespace torvexauth::test {
namespace {

using namespace std::chrono_literals;
using standin::CannedAnswer;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Builds the exact text the device flow prints, with the URI and the user code each on a line of
// its own.
std::string prompt(const std::string& uri, const std::string& code) {
    return "Please visit following URL from any device: \n" + uri +
           "\n\nAnd enter following user_code: \n" + code + "\n";
}

// The prompt for the device request that the polls were made for.
std::string promptFor(standin::Provider& provider) {
    // Takes the last poll sent to the token path and finds the device request whose device code
    // appears in its body. When there is no poll or no match, it returns a marker text, so a
    // comparison fails visibly.
    const auto polls = provider.requestsTo("/oauth/token");
    if (polls.empty()) return "(no poll)";
    for (const auto& request : provider.deviceRequests()) {
        if (polls.back().body.find("device_code=" + request.deviceCode) == std::string::npos) {
            continue;
        }
        // The expected URI is the provider's base URL plus "/activate".
        return prompt(provider.baseURL() + "/activate", request.userCode);
    }
    return "(unknown device code)";
}

// Scripts the provider's answers to the device code request (nullopt: its
// own) and to the polls, then runs the device flow in a child process, where
// ending the process is what a failure must do.
ChildExit runFailingDeviceFlow(standin::Provider& provider,
                               const std::optional<CannedAnswer>& deviceCode,
                               const std::vector<CannedAnswer>& polls) {
    // Clearing both the script and the recorded requests keeps one case's answers and requests
    // from reaching the next.
    provider.clearScript();
    provider.clearRequests();
    // With no scripted device answer, the provider gives its own.
    if (deviceCode) provider.script("/oauth/device/code", *deviceCode);
    for (const auto& answer : polls) provider.script("/oauth/token", answer);
    // The child runs the flow through orEndProcess, which must end the process on failure;
    // reaching the return of 0 means the failure was missed.
    ChildProcess child([&provider](ChildLink&) {
        FakeRuntime runtime;
        runtime.settings = aimedAt(provider);
        (void)orEndProcess(deviceAuth("https://api.torvex.test", runtime.runtime()));
        return 0;  // the flow returned success: the failure went unnoticed
    });
    // The child's exit, status and output are what the tests compare.
    return child.wait();
}

class DeviceFlow : public ProviderTest {};

// Scripted answers come before the provider's own approving one, and pauses are recorded rather
// than slept. For example, slow_down, slow_down, pending gives 10 s, 20 s, 20 s: the 5 s pause
// doubles on each slow_down and stays doubled afterwards.
TEST_F(DeviceFlow, PollsUntilApprovedWithTheRecordedPauses) {
    const auto pending = CannedAnswer::jsonError(400, "authorization_pending", "waiting");
    const auto slowDown = CannedAnswer::jsonError(429, "slow_down", "too fast");
    const struct {
        const char* name;
        std::vector<CannedAnswer> polls;  // before the provider's own answer
        std::vector<std::chrono::milliseconds> sleeps;
    } cases[] = {
        {"approved at once", {}, {}},
        {"pending, pending", {pending, pending}, {5s, 5s}},
        {"slow_down doubles for good", {slowDown, pending}, {10s, 10s}},
        {"slow_down twice", {slowDown, slowDown, pending}, {10s, 20s, 20s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearRequests();
        for (const auto& answer : c.polls) provider().script("/oauth/token", answer);
        FakeRuntime recording;
        recording.settings = settings();
        recording.settings = settings();

        testing::internal::CaptureStdout();
        Result<PKCEResponse> result = deviceAuth("https://api.torvex.test", recording.runtime());
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_FALSE(result.err);
        EXPECT_FALSE(result.value.AccessToken.empty());
        EXPECT_FALSE(result.value.IDToken.empty());
        EXPECT_FALSE(result.value.RefreshToken.empty());
        // The final response must come from the approving answer, not keep the error of an earlier
        // pending one.
        EXPECT_EQ(result.value.Error, "") << "a pending answer lingered in the record";
        EXPECT_EQ(out, promptFor(provider()));
        EXPECT_EQ(recording.sleeps(), c.sleeps);
        // One poll is expected for each scripted answer, plus the approving one.
        EXPECT_EQ(provider().requestsTo("/oauth/token").size(), c.polls.size() + 1);
    }
}

// One pending answer is scripted, so exactly two polls are made. Each form must list its fields in
// byte order of their names, percent-encoded, with spaces sent as "+".
TEST_F(DeviceFlow, SendsTheFormsInByteOrder) {
    FakeRuntime recording;
    recording.settings = settings();
    provider().script("/oauth/token", CannedAnswer::jsonError(400, "authorization_pending", ""));
    testing::internal::CaptureStdout();
    Result<PKCEResponse> result = deviceAuth("https://api.torvex.test", recording.runtime());
    (void)testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result.err);

    const auto codeRequests = provider().requestsTo("/oauth/device/code");
    ASSERT_EQ(codeRequests.size(), 1u);
    EXPECT_EQ(codeRequests[0].method, "POST");
    EXPECT_EQ(codeRequests[0].body,
              "audience=https%3A%2F%2Fapi.torvex.test&client_id=" + std::string(ClientID) +
                  "&scope=email+openid+profile+user_metadata+torvex%3Aapi+"
                  "offline_access");
    EXPECT_EQ(codeRequests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The device code request asks for the connection to be closed; the polls below must not.
    EXPECT_EQ(codeRequests[0].header("Connection"), "close");

    const auto polls = provider().requestsTo("/oauth/token");
    ASSERT_EQ(polls.size(), 2u);
    const std::string deviceCode = provider().deviceRequests().back().deviceCode;
    for (const auto& poll : polls) {
        EXPECT_EQ(poll.body,
                  "client_id=" + std::string(ClientID) + "&device_code=" + deviceCode +
                      "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
        EXPECT_EQ(poll.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_NE(poll.header("Connection"), "close");
    }
}

class DeviceFlowSlowInterval : public ProviderTest {
    // The provider suggests 8 s between polls.
    void adjust(standin::Settings& settings) override { settings.interval = 8s; }
};

// Despite the 8 s suggestion, the single recorded pause is still 5 s.
TEST_F(DeviceFlowSlowInterval, SuggestedIntervalIsNotTakenUp) {
    FakeRuntime recording;
    recording.settings = settings();
    provider().script("/oauth/token", CannedAnswer::jsonError(400, "authorization_pending", ""));
    testing::internal::CaptureStdout();
    Result<PKCEResponse> result = deviceAuth("https://api.torvex.test", recording.runtime());
    (void)testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.err);
    EXPECT_EQ(recording.sleeps(), std::vector<std::chrono::milliseconds>{5s});
}

// Below RunPKCE the flow hands its failure back: the message it would end
// the process with, and the status.
TEST_F(DeviceFlow, FailureComesBackToTheCallerWithItsEnd) {
    // When the device code request fails, nothing is printed, since no prompt can be shown yet.
    // The error comes back holding its text, status 1 and the stream, without ending the process
    // here.
    FakeRuntime recording;
    recording.settings = settings();
    provider().script("/oauth/device/code", CannedAnswer::jsonError(503, "down", "later"));
    testing::internal::CaptureStdout();
    const Result<PKCEResponse> result = deviceAuth("https://api.torvex.test", recording.runtime());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(result.err.endsProcess()) << result.err.text();
    EXPECT_EQ(result.err.exitStatus(), 1);
    EXPECT_EQ(result.err.stream(), Stream::standardOutput);
    EXPECT_EQ(result.err.text(),
              "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again "
              "later.\n");
}

// Every failure writes one message to standard output and ends the process
// with status 1; each case runs in a child process.
TEST_F(DeviceFlow, FailuresEndTheProcessWithTheirMessage) {
    // Each case fills only the fields it needs; the defaults mean no proxy, the provider's own
    // device answer, no polls and no prompt.
    const std::string html = "<html><body>Bad gateway</body></html>";
    const struct {
        const char* name;
        std::optional<std::string> proxy = std::nullopt;
        std::optional<CannedAnswer> deviceCode = std::nullopt;  // nullopt: the provider's own
        std::vector<CannedAnswer> polls = {};
        bool prompted = false;
        std::string message;  // whole, or the start when `prefixOnly`
        bool prefixOnly = false;
        std::string ending = {};
    } cases[] = {
        {.name = "device code refused with 403",
         .deviceCode = CannedAnswer::jsonError(403, "access_denied", "no"),
         .message = "Got an unparseable error from Auth0. Possibly the Auth0 service is down. "
                    "Try again later.\n"},
        {.name = "access_denied",
         .polls = {CannedAnswer::jsonError(403, "access_denied", "User said no")},
         .prompted = true,
         .message = "Access denied: User said no\n"},
        {.name = "expired_token",
         .polls = {CannedAnswer::jsonError(400, "authorization_pending", ""),
                   CannedAnswer::jsonError(400, "expired_token", "too late")},
         .prompted = true,
         .message = "Token expired, please reinitiate the flow\n"},
        {.name = "invalid_grant",
         .polls = {CannedAnswer::jsonError(400, "invalid_grant", "Bad code")},
         .prompted = true,
         .message = "Invalid grant: Bad code\n"},
        {.name = "unknown error",
         .polls = {CannedAnswer::jsonError(500, "server_error", "Try later")},
         .prompted = true,
         .message = "Unknown Error: Try later\n"},
        {.name = "non-200 without error after pending",
         .polls = {CannedAnswer::jsonError(400, "authorization_pending", "wait"),
                   CannedAnswer::respond(400, "{\"error_description\":\"odd\"}")},
         .prompted = true,
         .message = "Unknown Error: odd\n"},
        {.name = "HTML poll answer",
         .polls = {CannedAnswer::respond(502, html, "text/html")},
         .prompted = true,
         .message = "Error unmarshalling data, error: ",
         .prefixOnly = true,
         .ending = "\n" + html + "\n"},
        {.name = "connection closed",
         .deviceCode = CannedAnswer::closeConnection(),
         .message = "Unable to construct POST request for Auth0 device: ",
         .prefixOnly = true,
         .ending = ".\n"},
        {.name = "unparsable proxy",
         .proxy = "1.2.3.4:3128",
         .message = "Unable to parse TORVEX_AUTH0_HTTP_PROXY=1.2.3.4:3128, Error: ",
         .prefixOnly = true,
         .ending = "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv proxy("TORVEX_AUTH0_HTTP_PROXY", c.proxy);
        const ChildExit exit = runFailingDeviceFlow(provider(), c.deviceCode, c.polls);
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.code, 1);

        std::string out = exit.output;
        // Cases that got as far as the prompt must print it first; it is stripped so the rest can
        // be compared with the message.
        if (c.prompted) {
            const std::string prompt = promptFor(provider());
            ASSERT_EQ(out.substr(0, prompt.size()), prompt);
            out.erase(0, prompt.size());
        }
        // Where part of the text varies, only the fixed start and end are compared, and something
        // must lie between them.
        if (c.prefixOnly) {
            EXPECT_EQ(out.substr(0, c.message.size()), c.message) << out;
            EXPECT_GT(out.size(), c.message.size() + c.ending.size()) << "no error text: " << out;
            EXPECT_TRUE(out.ends_with(c.ending)) << out;
        } else {
            EXPECT_EQ(out, c.message);
        }
        // A proxy setting that cannot be parsed must stop the flow before any request reaches the
        // provider.
        if (c.proxy) {
            EXPECT_TRUE(provider().requests().empty()) << "sent despite the proxy";
        }
    }
}

// Answers built to hurt: what is printed is compared whole.
TEST_F(DeviceFlow, AnswersThatCannotBeUsedOrMustBeShownClean) {
    // 100,000 opening brackets and then as many closing ones, far past the nesting limit of 64
    // that the expected message names.
    const std::string deep =
        "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + ",\"user_code\":\"U\"}";
    const struct {
        const char* name;
        std::string deviceCode;                           // the 200 answer's body
        std::optional<CannedAnswer> poll = std::nullopt;  // nullopt: no poll may be sent
        std::string output;
    } cases[] = {
        {.name = "escape sequences in the prompt and the description",
         .deviceCode =
             R"({"device_code":"d","user_code":"AB\u001b[2JCD\u009b","expires_in":900,)"
             R"("verification_uri":"https://localhost/\u001b]52;c;cm0gLXJm\u0007x","interval":5})",
         .poll = CannedAnswer::jsonError(403, "access_denied", "no\x1b[8m hid\rden"),
         .output =
             prompt("https://localhost/" + R + "]52;c;cm0gLXJm" + R + "x", "AB" + R + "[2JCD" + R) +
             "Access denied: no" + R + "[8m hid" + R + "den\n"},
        {.name = "poll answer that is no JSON, with controls",
         .deviceCode =
             R"({"device_code":"d","user_code":"ABCD-EFGH","verification_uri":"https://v/"})",
         .poll = CannedAnswer::respond(502, "\x1b[31mBad gateway\x1b[0m", "text/html"),
         .output = prompt("https://v/", "ABCD-EFGH") +
                   "Error unmarshalling data, error: JSON syntax error: parse error at line 1, "
                   "column 1: syntax error while parsing value - invalid literal; last read: "
                   "'<U+001B>'\n" +
                   R + "[31mBad gateway" + R + "[0m\n"},
        {.name = "no device_code",
         .deviceCode = R"({"user_code":"U","verification_uri":"https://v/"})",
         .output = "The device code answer from Auth0 has no \"device_code\".\n"},
        {.name = "empty user_code",
         .deviceCode = R"({"device_code":"d","user_code":"","verification_uri":"https://v/"})",
         .output = "The device code answer from Auth0 has no \"user_code\".\n"},
        {.name = "no verification_uri",
         .deviceCode = R"({"device_code":"d","user_code":"U"})",
         .output = "The device code answer from Auth0 has no \"verification_uri\".\n"},
        {.name = "100,000 nested lists",
         .deviceCode = deep,
         .output = "Error unmarshalling data, error: JSON syntax error: nested deeper than 64 "
                   "objects and lists\n" +
                   deep + "\n"},
    };
    // Each device answer is served with status 200, so only its content decides how the flow
    // fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CannedAnswer> polls;
        if (c.poll) polls.push_back(*c.poll);
        const ChildExit exit =
            runFailingDeviceFlow(provider(), CannedAnswer::respond(200, c.deviceCode), polls);
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.code, 1);
        // The output is compared whole, so a control character left in would fail the case; each
        // one must appear replaced by R, with the visible characters after it kept.
        EXPECT_EQ(exit.output, c.output);
        // Cases that fail on the device answer itself must send no poll at all.
        EXPECT_EQ(provider().requestsTo("/oauth/token").size(), c.poll ? 1u : 0u);
    }
}

}  // namespace
}  // namespace torvexauth::test
