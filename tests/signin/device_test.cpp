// The device road against the stand-in provider over HTTPS: the forms, the
// prompt, the polling with its pauses (recorded, not slept), and every way
// the flow ends the process, checked in child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "child_process.h"
#include "core/process_end.h"
#include "provider_fixture.h"
#include "signin/device_flow.h"
#include "torvexauth/pkce.h"

namespace torvexauth::internal::test {
namespace {

using namespace std::chrono_literals;
using standin::CannedAnswer;
using torvex::test::ScopedEnv;

const std::string kPromptStart = "Please visit following URL from any device: \n";

// The prompt for the device request that the polls were made for.
std::string promptFor(standin::Provider& provider) {
    const auto polls = provider.requestsTo("/oauth/token");
    if (polls.empty()) return "(no poll)";
    for (const auto& request : provider.deviceRequests()) {
        if (polls.back().body.find("device_code=" + request.deviceCode) == std::string::npos) {
            continue;
        }
        return kPromptStart + provider.baseURL() +
               "/activate\n\nAnd enter following user_code: \n" + request.userCode + "\n";
    }
    return "(unknown device code)";
}

class DeviceRoad : public ProviderTest {};

TEST_F(DeviceRoad, PollsUntilApprovedWithTheRecordedPauses) {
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
        RecordingRuntime recording;

        testing::internal::CaptureStdout();
        Result<PKCEResponse> result = deviceAuth("https://api.torvex.test", recording.runtime);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_FALSE(result.err);
        EXPECT_FALSE(result.value.AccessToken.empty());
        EXPECT_FALSE(result.value.IDToken.empty());
        EXPECT_FALSE(result.value.RefreshToken.empty());
        EXPECT_EQ(result.value.Error, "") << "a pending answer lingered in the record";
        EXPECT_EQ(out, promptFor(provider()));
        EXPECT_EQ(recording.sleeps, c.sleeps);
        EXPECT_EQ(provider().requestsTo("/oauth/token").size(), c.polls.size() + 1);
    }
}

TEST_F(DeviceRoad, SendsTheFormsInByteOrder) {
    RecordingRuntime recording;
    provider().script("/oauth/token", CannedAnswer::jsonError(400, "authorization_pending", ""));
    testing::internal::CaptureStdout();
    Result<PKCEResponse> result = deviceAuth("https://api.torvex.test", recording.runtime);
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

class DeviceRoadSlowInterval : public ProviderTest {
    void adjust(standin::Settings& settings) override { settings.interval = 8s; }
};

TEST_F(DeviceRoadSlowInterval, SuggestedIntervalIsNotTakenUp) {
    RecordingRuntime recording;
    provider().script("/oauth/token", CannedAnswer::jsonError(400, "authorization_pending", ""));
    testing::internal::CaptureStdout();
    Result<PKCEResponse> result = deviceAuth("https://api.torvex.test", recording.runtime);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.err);
    EXPECT_EQ(recording.sleeps, std::vector<std::chrono::milliseconds>{5s});
}

// Below RunPKCE the flow hands its failure back: the message it would end
// the process with, and the status.
TEST_F(DeviceRoad, FailureComesBackToTheCallerWithItsEnd) {
    RecordingRuntime recording;
    provider().script("/oauth/device/code", CannedAnswer::jsonError(503, "down", "later"));
    testing::internal::CaptureStdout();
    const Result<PKCEResponse> result = deviceAuth("https://api.torvex.test", recording.runtime);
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
TEST_F(DeviceRoad, FailuresEndTheProcessWithTheirMessage) {
    const std::string html = "<html><body>Bad gateway</body></html>";
    const struct {
        const char* name;
        std::optional<std::string> proxy;
        std::optional<CannedAnswer> deviceCode;
        std::vector<CannedAnswer> polls;
        bool prompted;
        std::string message;  // whole, or the start when `prefixOnly`
        bool prefixOnly = false;
        std::string ending = {};
    } cases[] = {
        {"device code refused with 403",
         std::nullopt,
         CannedAnswer::jsonError(403, "access_denied", "no"),
         {},
         false,
         "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again "
         "later.\n"},
        {"access_denied",
         std::nullopt,
         std::nullopt,
         {CannedAnswer::jsonError(403, "access_denied", "User said no")},
         true,
         "Access denied: User said no\n"},
        {"expired_token",
         std::nullopt,
         std::nullopt,
         {CannedAnswer::jsonError(400, "authorization_pending", ""),
          CannedAnswer::jsonError(400, "expired_token", "too late")},
         true,
         "Token expired, please reinitiate the flow\n"},
        {"invalid_grant",
         std::nullopt,
         std::nullopt,
         {CannedAnswer::jsonError(400, "invalid_grant", "Bad code")},
         true,
         "Invalid grant: Bad code\n"},
        {"unknown error",
         std::nullopt,
         std::nullopt,
         {CannedAnswer::jsonError(500, "server_error", "Try later")},
         true,
         "Unknown Error: Try later\n"},
        {"non-200 without error after pending",
         std::nullopt,
         std::nullopt,
         {CannedAnswer::jsonError(400, "authorization_pending", "wait"),
          CannedAnswer::respond(400, "{\"error_description\":\"odd\"}")},
         true,
         "Unknown Error: odd\n"},
        {"HTML poll answer",
         std::nullopt,
         std::nullopt,
         {CannedAnswer::respond(502, html, "text/html")},
         true,
         "Error unmarshalling data, error: ",
         true,
         "\n" + html + "\n"},
        {"connection closed",
         std::nullopt,
         CannedAnswer::closeConnection(),
         {},
         false,
         "Unable to construct POST request for Auth0 device: ",
         true,
         ".\n"},
        {"unparsable proxy",
         "1.2.3.4:3128",
         std::nullopt,
         {},
         false,
         "Unable to parse TORVEX_AUTH0_HTTP_PROXY=1.2.3.4:3128, Error: ",
         true,
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearScript();
        provider().clearRequests();
        if (c.deviceCode) provider().script("/oauth/device/code", *c.deviceCode);
        for (const auto& answer : c.polls) provider().script("/oauth/token", answer);
        ScopedEnv proxy("TORVEX_AUTH0_HTTP_PROXY", c.proxy);

        const auto exit = deviceFlowInChild();
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.code, 1);

        std::string out = exit.output;
        if (c.prompted) {
            const std::string prompt = promptFor(provider());
            ASSERT_EQ(out.substr(0, prompt.size()), prompt);
            out.erase(0, prompt.size());
        }
        if (c.prefixOnly) {
            EXPECT_EQ(out.substr(0, c.message.size()), c.message) << out;
            EXPECT_GT(out.size(), c.message.size() + c.ending.size()) << "no error text: " << out;
            EXPECT_TRUE(out.ends_with(c.ending)) << out;
        } else {
            EXPECT_EQ(out, c.message);
        }
        if (c.proxy) {
            EXPECT_TRUE(provider().requests().empty()) << "sent despite the proxy";
        }
    }
}

// The one test that waits the real pause between two polls, through the
// public entry with no browser named.
TEST_F(DeviceRoad, RealPauseIsFiveSeconds) {
    ScopedEnv noBrowser("TORVEX_BROWSER", std::nullopt);
    provider().script("/oauth/token", CannedAnswer::jsonError(400, "authorization_pending", ""));
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    Result<PKCEResponse> result = RunPKCE("https://api.torvex.test");
    const auto took = std::chrono::steady_clock::now() - start;
    (void)testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.err);
    EXPECT_FALSE(result.value.AccessToken.empty());
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace torvexauth::internal::test
