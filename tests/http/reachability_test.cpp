// The reachability check runs in a child process, since it ends the process
// when a domain is blocked; what the child writes on standard error and its
// exit status are the outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "child_process.h"
#include "core/settings.h"
#include "standin_fixture.h"
#include "test_env.h"

namespace torvexauth::internal {
namespace {

using standin::CannedAnswer;
using torvex::test::ChildExit;
using torvex::test::ChildLink;
using torvex::test::ChildProcess;
using torvex::test::ScopedEnv;

std::string blockedMessage(const std::string& domain, int code) {
    return "Domain " + domain + " is not reachable, code: " + std::to_string(code) +
           ".\nYour IT administrator may need to put " + domain +
           " in the domain whitelist.\nPlease work with your IT administrator.\n";
}

// Runs the check in a process of its own (see reachability_main.cpp); its
// standard error comes back as the output. Started by exec straight after
// fork, so nothing of this multi-threaded process runs in the child.
ChildExit runCheck(const char* url = nullptr) {
    ChildProcess child([url](ChildLink&) {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        ::execl(TORVEX_REACHABILITY_PROGRAM, TORVEX_REACHABILITY_PROGRAM, url,
                static_cast<char*>(nullptr));
        return 127;
    });
    return child.wait();
}

const std::string kProvider(ProviderDomainName);
const std::string kProduct(ProductDomainName);

class ReachabilityTest : public torvex::test::StandinTest {
  protected:
    void script(const std::string& path, int status) {
        provider().script(path, CannedAnswer::respond(status, "<p>x</p>", "text/html"));
    }
};

TEST_F(ReachabilityTest, ReachableStatusesPassSilently) {
    for (const int status : {200, 406, 500, 508}) {
        SCOPED_TRACE(status);
        provider().clear_requests();
        script("/", status);
        script("/product/", status);
        const ChildExit run = runCheck();
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(provider().requests_to("/").size(), 1u);
        EXPECT_EQ(provider().requests_to("/product/").size(), 1u);
    }
}

TEST_F(ReachabilityTest, BlockedProviderIsNamedAndTheProductStillProbed) {
    script("/", 403);
    const ChildExit run = runCheck();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, "http error code: 403\n" + blockedMessage(kProvider, 403));
    EXPECT_EQ(provider().requests_to("/product/").size(), 1u);
    EXPECT_TRUE(provider().requests_to("/connectivity").empty());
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
    EXPECT_TRUE(provider().requests_to("/product/").empty());
    EXPECT_EQ(provider().requests_to("/").size(), 1u);
}

TEST_F(ReachabilityTest, RedirectLoopReportsTheLastRedirect) {
    for (int i = 0; i < 15; ++i) provider().script("/", CannedAnswer::redirect_loop());
    const ChildExit run = runCheck();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, "http error code: 302\n" + blockedMessage(kProvider, 302));
    // The GET failed, so the connectivity probe told "no internet" apart.
    EXPECT_EQ(provider().requests_to("/connectivity").size(), 1u);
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
    EXPECT_EQ(provider().requests_to("/connectivity").size(), 1u);
}

}  // namespace
}  // namespace torvexauth::internal
