// The entry for programs that embed the library, against the stand-in
// provider: it uses, refreshes or signs in, and it reports the failures after
// which the driver would end the process instead of ending this one.
#include "torvexauth/usable_credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "refresh_fixture.h"
#include "signin/usable_credentials.h"

namespace torvexauth::test {
namespace {

using Kind = CredentialsOutcome::Kind;
using namespace std::chrono_literals;

class UsableCredentials : public RefreshTest {
  protected:
    void SetUp() override {
        RefreshTest::SetUp();
        if (HasFatalFailure()) return;
        // The device flow below polls without real pauses.
        standin::Knobs knobs = provider().knobs();
        knobs.checkSlowDown = false;
        provider().setKnobs(knobs);
    }

    // The real clock, so that the stand-in's fresh ID tokens verify; no real
    // sleeps.
    Runtime unhurried() {
        return Runtime{.now = systemRuntime().now,
                       .sleep = [](std::chrono::milliseconds) {},
                       .uniform = systemRuntime().uniform,
                       .settings = settings()};
    }
};

TEST_F(UsableCredentials, FreshCredentialsAreUsedAsTheyAre) {
    const std::string text = store("2024-05-01T11:45:00Z");
    const CredentialsOutcome outcome = ensureUsableCredentials(SignInFlow::device, clock.runtime());
    EXPECT_EQ(outcome.kind, Kind::used) << outcome.message;
    EXPECT_EQ(outcome.credentials.Email, "pat.doe@example.com");
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(fileText(), text);
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
}

TEST_F(UsableCredentials, StaleCredentialsAreRefreshedAndWrittenBack) {
    const std::string text = store("2024-05-01T11:30:00Z");
    testing::internal::CaptureStderr();
    const CredentialsOutcome outcome = ensureUsableCredentials(SignInFlow::device, clock.runtime());
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.kind, Kind::refreshed) << outcome.message << logged;
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.credentials.RefreshToken, refreshToken());
    ASSERT_TRUE(outcome.credentials.Pkce);
    EXPECT_NE(outcome.credentials.Pkce->AccessToken, "old-access");
    EXPECT_NE(fileText(), text);
    EXPECT_EQ(provider().requestsTo("/oauth/token").size(), 1u);
}

TEST_F(UsableCredentials, WithoutCredentialsTheChosenFlowSignsIn) {
    testing::internal::CaptureStdout();
    const CredentialsOutcome outcome = ensureUsableCredentials(SignInFlow::device, unhurried());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.kind, Kind::signedIn) << outcome.message;
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(outcome.credentials.Token);
    EXPECT_NE(out.find("Please visit following URL from any device"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(path()));
    EXPECT_EQ(provider().requestsTo("/oauth/device/code").size(), 1u);
}

// Each of these would end the driver with status 1; here the call returns
// (the test process goes on) with the message the driver would have printed.
TEST_F(UsableCredentials, FailuresThatEndTheDriverComeBack) {
    struct Case {
        const char* name;
        // The provider and the connectivity probe both unreachable.
        bool unreachable = false;
        std::optional<standin::CannedAnswer> deviceCode{};
        std::string messageStart;
        std::string messageEnd;
    };
    const Case cases[] = {
        {.name = "no internet",
         .unreachable = true,
         .messageStart = "no internet\nAccess to https://127.0.0.1:1/ failed with error ",
         .messageEnd = "\n"},
        {.name = "provider error on the device code",
         .deviceCode = standin::CannedAnswer::jsonError(503, "down", "later"),
         .messageStart = "Got an unparseable error from Auth0. Possibly the Auth0 service is "
                         "down. Try again later.\n",
         .messageEnd = "Try again later.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearScript();
        if (c.deviceCode) provider().script("/oauth/device/code", *c.deviceCode);
        Runtime runtime = unhurried();
        if (c.unreachable) {
            runtime.settings.providerBaseURL = "https://127.0.0.1:1";
            runtime.settings.connectivityProbeURL = "https://127.0.0.1:2";
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const CredentialsOutcome outcome = ensureUsableCredentials(SignInFlow::device, runtime);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome.kind, Kind::failed);
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.message.substr(0, c.messageStart.size()), c.messageStart)
            << outcome.message;
        EXPECT_TRUE(outcome.message.ends_with(c.messageEnd)) << outcome.message;
        // The message is the caller's to show: it was not printed.
        EXPECT_EQ(out.find(outcome.message), std::string::npos) << out;
        EXPECT_EQ(err.find(outcome.message), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(path()));
    }
}

}  // namespace
}  // namespace torvexauth::test
