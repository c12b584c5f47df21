// The browser flow end to end: RunPKCE launches a real headless Chromium on
// the stand-in's authorization page; the stand-in redirects it to the
// callback server, the code is exchanged over HTTPS, and the browser shows
// the page it was answered with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "callback_harness.h"
#include "provider_fixture.h"
#include "torvexauth/pkce.h"

namespace torvexauth::test {
namespace {

using namespace std::chrono_literals;
using standin::CannedAnswer;

const std::string kBrowser = std::string(TORVEX_SIGNIN_TEST_DIR) + "/headless_browser.sh";

// Waits for the browser script to write its DOM dump. Chromium takes a few
// seconds to start, more under sanitizers.
std::string waitForDom(const std::string& path) {
    (void)waitForFile(path, 120s);
    return readFile(path);
}

std::string headline(const std::string& shown) {
    return "\nYour [" + shown + "] browser should now be opening:\n";
}

class BrowserFlow : public ProviderTest {
  protected:
    bool fixedPort() const override { return true; }
    TempDir dir_;
    std::string domFile_ = dir_ / "dom.html";
    ScopedEnv domEnv_{"TORVEX_TEST_DOM_FILE", domFile_};
    ScopedEnv browser_{"TORVEX_BROWSER", kBrowser};
    ScopedEnv noColor_{"NO_COLOR", std::nullopt};
};

TEST_F(BrowserFlow, SignsInInAHeadlessBrowser) {
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    Result<PKCEResponse> result = RunPKCE(ApiAudience);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_FALSE(result.err) << result.err.text();
    EXPECT_FALSE(result.value.AccessToken.empty());
    EXPECT_FALSE(result.value.IDToken.empty());
    EXPECT_FALSE(result.value.RefreshToken.empty());
    EXPECT_EQ(result.value.Error, "");

    // Two lines: the headline, then the URL and an empty line.
    ASSERT_EQ(out.substr(0, headline(kBrowser).size()), headline(kBrowser));
    const std::string url = out.substr(headline(kBrowser).size());
    EXPECT_EQ(url.substr(0, (std::string(ProviderBaseURL) + "/authorize?audience=").size()),
              std::string(ProviderBaseURL) + "/authorize?audience=");
    EXPECT_TRUE(url.ends_with("\n\n"));
    EXPECT_EQ(std::count(url.begin(), url.end(), '\n'), 2);

    const std::string dom = waitForDom(domFile_);
    EXPECT_NE(dom.find("You are signed in"), std::string::npos) << dom;
    EXPECT_EQ(provider().requestsTo("/oauth/token").size(), 1u);
    std::cerr << "sign-in in the browser took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(BrowserFlow, ProviderRefusalComesBackWithoutAPage) {
    testing::internal::CaptureStdout();
    Result<PKCEResponse> result = RunPKCE("https://unknown.audience.test");
    (void)testing::internal::GetCapturedStdout();

    PKCEResponse expected;
    expected.Error = "access_denied";
    expected.ErrorDescription = "Service not found: https://unknown.audience.test";
    EXPECT_EQ(result.value, expected);
    EXPECT_EQ(result.err.text(),
              "authorization error: Service not found: https://unknown.audience.test");
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());

    const std::string dom = waitForDom(domFile_);
    EXPECT_NE(dom.find("<body></body>"), std::string::npos) << dom;
}

// Names that are not the device word are programs; when none exists the
// launch fails silently and the flow still waits for the redirect, which the
// test then plays itself.
TEST_F(BrowserFlow, UnknownProgramsFailSilentlyAndTheFlowWaits) {
    for (const char* name : {"None", "NONE", " none", "torvex-no-browser --private"}) {
        SCOPED_TRACE(name);
        ScopedEnv browser("TORVEX_BROWSER", name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto flow = std::async(std::launch::async, [] { return RunPKCE(ApiAudience); });
        ASSERT_TRUE(waitForCallbackServer());
        EXPECT_EQ(flow.wait_for(100ms), std::future_status::timeout);
        auto answer =
            loopbackClient().Get("/oauth/callback?error=access_denied&error_description=x");
        ASSERT_TRUE(answer);
        Result<PKCEResponse> result = flow.get();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(result.err.text(), "authorization error: x");
        EXPECT_EQ(out.substr(0, headline(name).size()), headline(name));
    }
}

TEST_F(BrowserFlow, CallbackPortTakenFailsAtOnce) {
    httplib::Server other;
    other.set_socket_options([](socket_t sock) {
        int yes = 1;  // earlier tests leave connections in TIME_WAIT
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    ASSERT_TRUE(other.bind_to_port("127.0.0.1", kCallbackPort));
    std::thread serving([&] { other.listen_after_bind(); });
    while (!other.is_running()) std::this_thread::yield();

    testing::internal::CaptureStdout();
    Result<PKCEResponse> result = RunPKCE(ApiAudience);
    const std::string out = testing::internal::GetCapturedStdout();
    other.stop();
    serving.join();

    EXPECT_EQ(out, "") << "nothing is launched or printed";
    EXPECT_EQ(result.value.Error, "unknown error");
    EXPECT_NE(result.value.ErrorDescription.find("port 9092"), std::string::npos);
    EXPECT_EQ(result.err.text(), "authorization error: " + result.value.ErrorDescription);
    EXPECT_FALSE(std::filesystem::exists(domFile_));
}

// With no browser named the public entry takes the device flow; the one test
// that waits the real pause between two polls.
TEST_F(BrowserFlow, WithoutABrowserTheDeviceFlowPausesFiveSeconds) {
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
}  // namespace torvexauth::test
