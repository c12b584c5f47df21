// The driver as users run it, as a child process against the stand-in
// provider: what a sign-in writes, and when nothing happens at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <string>

#include "child_process.h"
#include "core/time_text.h"
#include "standin_fixture.h"
#include "store/credentials_file.h"

namespace torvexauth::test {
namespace {

// Each test runs the real driver binary with TORVEX_CONFIGDIR pointed at a fresh temporary
// directory and TORVEX_BROWSER held with no value. A test that wants a browser sets that variable
// itself.
class DriverSignInTest : public FixedPortStandinTest {
  protected:
    // Runs the driver with standard error joined to standard output.
    ChildExit runDriver() {
        // Inside the child, dup2 sends standard error into standard output, so run.output holds
        // both. execl replaces the child, so 127 comes back only when the binary cannot be
        // started.
        ChildProcess child([](ChildLink&) {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::execl(TORVEX_DRIVER_PATH, TORVEX_DRIVER_PATH, static_cast<char*>(nullptr));
            return 127;
        });
        return child.wait();
    }

    // The driver is expected to write here, under the temporary config directory, because of
    // TORVEX_CONFIGDIR.
    std::string credentialsPath() const { return config_ / ".config/torvex/credentials.db"; }

    // A read or decode failure is recorded as a test failure rather than stopping the helper. A
    // default record still comes back, so the caller's later expectations fail on its empty
    // fields.
    TorvexTokenFormat readCredentials() {
        auto [text, readErr] = readCredentialsFile(credentialsPath());
        EXPECT_FALSE(readErr) << readErr.text();
        TorvexTokenFormat record;
        const Error decodeErr = decodeCredentials(text, record);
        EXPECT_FALSE(decodeErr) << decodeErr.text();
        return record;
    }

    std::string credentialsText() { return readFile(credentialsPath()); }

    TempDir config_;
    ScopedEnv configDir_{"TORVEX_CONFIGDIR", config_.str()};
    ScopedEnv deviceFlow_{"TORVEX_BROWSER", std::nullopt};
};

// A umask of 022 would still leave group and other read bits on a newly created file. The 0600
// checked at the end therefore shows that the driver sets the mode itself.
TEST_F(DriverSignInTest, WithoutCredentialsSignsInByDeviceAndWritesThem) {
    ScopedUmask umask(022);
    const ChildExit run = runDriver();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.output.find("Please visit following URL from any device: \n" + url("/activate") +
                              "\n\nAnd enter following user_code: \n"),
              std::string::npos)
        << run.output;

    // The stored record must agree with itself: Token_hash equals the PKCE access token, the
    // top-level refresh token equals the one inside Pkce, and Updated parses as RFC 3339.
    const TorvexTokenFormat record = readCredentials();
    EXPECT_EQ(record.Alias, "First Torvex api");
    EXPECT_EQ(record.Scheme, "Bearer");
    EXPECT_EQ(record.Email, "pat.doe@example.com");
    EXPECT_TRUE(record.ApiEndpointUrl.empty());
    ASSERT_TRUE(record.Pkce.has_value());
    ASSERT_TRUE(record.Token.has_value());
    EXPECT_FALSE(record.Pkce->AccessToken.empty());
    EXPECT_EQ(record.Token_hash, record.Pkce->AccessToken);
    EXPECT_FALSE(record.RefreshToken.empty());
    EXPECT_EQ(record.RefreshToken, record.Pkce->RefreshToken);
    EXPECT_EQ(record.Token->Iss, provider().issuer());
    EXPECT_EQ(record.Token->Name, "Pat Doe");
    EXPECT_FALSE(parseRfc3339(record.Updated).err);

    // An empty ApiEndpointUrl is left out of the file entirely, not written as an empty field.
    const std::string text = credentialsText();
    EXPECT_EQ(text.find("\"endpoint\""), std::string::npos);
    EXPECT_EQ(fileMode(credentialsPath()), 0600u);
}

// The first run writes fresh credentials, and the provider's request log is cleared after it. The
// second run must then print nothing, leave the file byte for byte the same, and make no token or
// device-code request.
TEST_F(DriverSignInTest, FreshCredentialsAreLeftAloneWithoutAWord) {
    ASSERT_EQ(runDriver().code, 0);
    const std::string before = credentialsText();
    provider().clearRequests();

    const ChildExit run = runDriver();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(credentialsText(), before);
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
    EXPECT_TRUE(provider().requestsTo("/oauth/device/code").empty());
}

// The scripted 302 sends the browser back to the local callback with an error. The driver prints
// the failure line yet exits 0, never calls the token endpoint, and creates no file.
TEST_F(DriverSignInTest, RejectedBrowserSignInPrintsTheFailureLineAndWritesNothing) {
    ScopedEnv browser("TORVEX_BROWSER", TORVEX_FOLLOW_REDIRECTS_BROWSER);
    auto refusal = torvexauth::standin::CannedAnswer::respond(302, "", "text/plain");
    refusal.headers = {{"Location",
                        "http://localhost:9092/oauth/callback?error=access_denied&"
                        "error_description=User%20did%20not%20authorize%20the%20request"}};
    provider().script("/authorize", refusal);

    const ChildExit run = runDriver();
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.output.find("\nAttempt to run the OAuth2 PKCE workflow with a local callback "
                              "HTTP server failed.\n"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
    EXPECT_NE(::access(credentialsPath().c_str(), F_OK), 0);
}

// The two refresh_token keys differ only in indent. The four-space top-level key must be absent,
// while the eight-space key nested inside the PKCE object must be present and empty.
TEST_F(DriverSignInTest, WithoutARefreshTokenOnlyTheTokenAnswerMentionsIt) {
    auto knobs = provider().knobs();
    knobs.grantRefreshTokens = false;
    provider().setKnobs(knobs);

    ASSERT_EQ(runDriver().code, 0);
    const std::string text = credentialsText();
    EXPECT_EQ(text.find("\n    \"refresh_token\""), std::string::npos) << text;
    EXPECT_NE(text.find("\n        \"refresh_token\": \"\",\n"), std::string::npos) << text;
}

// The one test that waits for real: the provider's clock runs two seconds
// ahead, so the token is issued "in the future" and the driver waits for the
// local clock before it accepts the token and stamps the file.
TEST_F(DriverSignInTest, WaitsForALaggingClockAndStampsTheFileAfterwards) {
    // The issuer's clock is set two seconds ahead, so the driver must print the clock notice and
    // wait. The pattern accepts a difference of either 1 or 2 seconds.
    auto knobs = provider().knobs();
    knobs.idToken.clockOffsetSeconds = 2;
    provider().setKnobs(knobs);

    const ChildExit run = runDriver();
    EXPECT_EQ(run.code, 0);
    const std::regex notice(
        "\nYour computer's clock appears to be a bit behind\\.\n"
        "Issued at:  \\d+\nNow:        \\d+\nDifference: [12] seconds\n\nWaiting\\.\\.\\.\n\n");
    EXPECT_TRUE(std::regex_search(run.output, notice)) << run.output;

    const TorvexTokenFormat record = readCredentials();
    ASSERT_TRUE(record.Token.has_value());
    // Updated is compared at whole seconds with iat cut toward zero. For example, an iat of 1000.7
    // becomes 1000, so a stamp of 1000 passes and 999 fails.
    const auto updated = parseRfc3339(record.Updated);
    ASSERT_FALSE(updated.err) << updated.err.text();
    const auto updatedSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(updated.value.time_since_epoch()).count();
    EXPECT_GE(updatedSeconds, static_cast<long long>(std::trunc(record.Token->Iat)));
}

}  // namespace
}  // namespace torvexauth::test
