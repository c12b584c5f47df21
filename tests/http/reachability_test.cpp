// The reachability check runs in a child process, since it ends the process
// when a domain is blocked; what the child writes on standard error and its
// exit status are the outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "core/settings.h"
#include "reachability_check.h"
#include "standin_fixture.h"
#include "test_env.h"

namespace torvexauth::test {
namespace {

using standin::CannedAnswer;

std::string blockedMessage(const std::string& domain, int code) {
    return "Domain " + domain + " is not reachable, code: " + std::to_string(code) +
           ".\nYour IT administrator may need to put " + domain +
           " in the domain whitelist.\nPlease work with your IT administrator.\n";
}

const std::string kProvider(ProviderDomainName);
const std::string kProduct(ProductDomainName);

class ReachabilityTest : public FixedPortStandinTest {
  protected:
    void script(const std::string& path, int status) {
        provider().script(path, CannedAnswer::respond(status, "<p>x</p>", "text/html"));
    }
};

TEST_F(ReachabilityTest, ReachableStatusesPassSilently) {
    for (const int status : {200, 406, 500, 508}) {
        SCOPED_TRACE(status);
        provider().clearRequests();
        script("/", status);
        script("/product/", status);
        const ChildExit run = runCheck();
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(provider().requestsTo("/").size(), 1u);
        EXPECT_EQ(provider().requestsTo("/product/").size(), 1u);
    }
}

TEST_F(ReachabilityTest, BlockedProviderIsNamedAndTheProductStillProbed) {
    script("/", 403);
    const ChildExit run = runCheck();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, "http error code: 403\n" + blockedMessage(kProvider, 403));
    EXPECT_EQ(provider().requestsTo("/product/").size(), 1u);
    EXPECT_TRUE(provider().requestsTo("/connectivity").empty());
}

TEST_F(ReachabilityTest, BothBlockedAreNamedInOrderWithOneExit) {
    script("/", 404);
    script("/product/", 404);
    const ChildExit run = runCheck();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, "http error code: 404\n" + blockedMessage(kProvider, 404) +
                              "http error code: 404\n" + blockedMessage(kProduct, 404));
}

TEST_F(ReachabilityTest, OnlyTheProductBlocked) {
    script("/product/", 451);
    const ChildExit run = runCheck();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, "http error code: 451\n" + blockedMessage(kProduct, 451));
}

TEST_F(ReachabilityTest, VpnSkipsTheProductSite) {
    ScopedEnv vpn("TORVEX_VPN", "0");
    script("/product/", 403);
    const ChildExit run = runCheck();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(provider().requestsTo("/product/").empty());
    EXPECT_EQ(provider().requestsTo("/").size(), 1u);
}

TEST_F(ReachabilityTest, RedirectLoopReportsTheLastRedirect) {
    for (int i = 0; i < 15; ++i) provider().script("/", CannedAnswer::redirectLoop());
    const ChildExit run = runCheck();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, "http error code: 302\n" + blockedMessage(kProvider, 302));
    // The GET failed, so the connectivity probe told "no internet" apart.
    EXPECT_EQ(provider().requestsTo("/connectivity").size(), 1u);
}

TEST_F(ReachabilityTest, NoInternetEndsAtTheFirstProbe) {
    provider().stop();  // nothing listens: every GET fails
    const ChildExit run = runCheck();
    EXPECT_EQ(run.code, 1);
    const std::string first =
        "no internet\nAccess to " + std::string(ProviderBaseURL) + "/ failed with error ";
    ASSERT_EQ(run.output.substr(0, first.size()), first) << run.output;
    // One line with the client's own wording, and nothing after it.
    const std::string reason = run.output.substr(first.size());
    EXPECT_GT(reason.size(), 1u);
    EXPECT_EQ(reason.find('\n'), reason.size() - 1);
}

TEST_F(ReachabilityTest, UnresolvableHostWithInternetIsNotReported) {
    const ChildExit run = runCheck("https://provider.invalid/");
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, 0);  // (false, 0): the run goes on
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(provider().requestsTo("/connectivity").size(), 1u);
}

// An answer held back by `delay` before it goes out.
CannedAnswer after(std::chrono::milliseconds delay, CannedAnswer answer) {
    answer.delay = delay;
    return answer;
}

// The probes go out together; whichever answers first, the verdicts come in
// the order of probing one after the other: the provider, then the product
// site, and nothing after "no internet".
TEST_F(ReachabilityTest, OverlappedProbesKeepTheOrderOfTheirVerdicts) {
    using namespace std::chrono_literals;
    const std::string providerURL = std::string(ProviderBaseURL) + "/";
    const std::string productURL(ProductSiteURL);
    // A connectivity probe that fails whether or not it finds an idle
    // connection (libcurl sends a request again on a new connection when a
    // reused one closes without an answer).
    const CannedAnswer failing = CannedAnswer::redirect(302, "http://127.0.0.1:9/");
    const auto page = [](int status) {
        return CannedAnswer::respond(status, "<p>x</p>", "text/html");
    };
    const struct {
        const char* name;
        std::vector<std::pair<std::string, CannedAnswer>> script;
        std::optional<std::string> vpn = {};
        std::string output = {};
        int code = 0;
        // Set: the run ends with "no internet" for this URL (the failure text
        // after it is the client's own wording).
        std::optional<std::string> noInternetAt = {};
        // Unset where the product probe may or may not have gone out.
        std::optional<std::size_t> productProbes = 1;
        std::size_t connectivityProbes = 0;
    } cases[] = {
        {.name = "provider blocked while the product site is slow",
         .script = {{"/", page(403)}, {"/product/", CannedAnswer::delayed(1500ms)}},
         .output = "http error code: 403\n" + blockedMessage(kProvider, 403),
         .code = 1},
        {.name = "both blocked, the product site answering first",
         .script = {{"/", after(1500ms, page(404))}, {"/product/", page(451)}},
         .output = "http error code: 404\n" + blockedMessage(kProvider, 404) +
                   "http error code: 451\n" + blockedMessage(kProduct, 451),
         .code = 1},
        {.name = "provider slow, product site blocked",
         .script = {{"/", CannedAnswer::delayed(1500ms)}, {"/product/", page(403)}},
         .output = "http error code: 403\n" + blockedMessage(kProduct, 403),
         .code = 1},
        {.name = "both failing, connectivity probe down",
         .script = {{"/", CannedAnswer::closeConnection()},
                    {"/product/", CannedAnswer::closeConnection()},
                    {"/connectivity", failing}},
         .code = 1,
         .noInternetAt = providerURL,
         .productProbes = std::nullopt,
         .connectivityProbes = 1},
        {.name = "provider failing, product blocked, connectivity probe down",
         .script = {{"/", CannedAnswer::closeConnection()},
                    {"/product/", page(403)},
                    {"/connectivity", failing}},
         .code = 1,
         .noInternetAt = providerURL,
         .productProbes = std::nullopt,
         .connectivityProbes = 1},
        {.name = "product failing, connectivity probe down",
         .script = {{"/product/", CannedAnswer::closeConnection()}, {"/connectivity", failing}},
         .code = 1,
         .noInternetAt = productURL,
         .connectivityProbes = 1},
        {.name = "both failing, connectivity probe up",
         .script = {{"/", CannedAnswer::closeConnection()},
                    {"/product/", CannedAnswer::closeConnection()}},
         .connectivityProbes = 2},
        {.name = "TORVEX_VPN, both blocked",
         .script = {{"/", page(403)}, {"/product/", page(403)}},
         .vpn = "1",
         .output = "http error code: 403\n" + blockedMessage(kProvider, 403),
         .code = 1,
         .productProbes = 0},
        {.name = "TORVEX_VPN, provider failing, connectivity probe down",
         .script = {{"/", CannedAnswer::closeConnection()}, {"/connectivity", failing}},
         .vpn = "yes",
         .code = 1,
         .noInternetAt = providerURL,
         .productProbes = 0,
         .connectivityProbes = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearScript();
        provider().clearRequests();
        for (const auto& [path, answer] : c.script) provider().script(path, answer);
        ScopedEnv vpn("TORVEX_VPN", c.vpn);
        const ChildExit run = runCheck();
        ASSERT_FALSE(run.killed) << "still running after 60 s";
        EXPECT_EQ(run.code, c.code);
        if (c.noInternetAt) {
            const std::string head =
                "no internet\nAccess to " + *c.noInternetAt + " failed with error ";
            ASSERT_EQ(run.output.substr(0, head.size()), head) << run.output;
            const std::string reason = run.output.substr(head.size());
            EXPECT_GT(reason.size(), 1u);
            EXPECT_EQ(reason.find('\n'), reason.size() - 1) << "more after the failure text";
        } else {
            EXPECT_EQ(run.output, c.output);
        }
        EXPECT_EQ(provider().requestsTo("/").size(), 1u);
        if (c.productProbes) {
            EXPECT_EQ(provider().requestsTo("/product/").size(), *c.productProbes);
        }
        EXPECT_EQ(provider().requestsTo("/connectivity").size(), c.connectivityProbes);
    }
}

// While the provider keeps its answer back, the product site's probe is
// already out, on a connection of its own.
TEST_F(ReachabilityTest, TheProductProbeDoesNotWaitForTheProvider) {
    provider().script("/", CannedAnswer::delayed(std::chrono::milliseconds(1500)));
    const ChildExit run = runCheck();
    ASSERT_FALSE(run.killed) << "still running after 60 s";
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output, "");
    const auto providerProbes = provider().requestsTo("/");
    const auto productProbes = provider().requestsTo("/product/");
    ASSERT_EQ(providerProbes.size(), 1u);
    ASSERT_EQ(productProbes.size(), 1u);
    EXPECT_NE(providerProbes[0].connection, productProbes[0].connection);
}

}  // namespace
}  // namespace torvexauth::test
