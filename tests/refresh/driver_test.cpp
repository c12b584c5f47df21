// The driver program as users run it: a child process in a working folder
// whose ".env" names the configuration folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "core/time_text.h"
#include "proxy_process.h"
#include "refresh_fixture.h"
#include "test_env.h"

namespace torvexauth::test {
namespace {

class DriverTest : public RefreshTest {
  protected:
    bool fixedPort() const override { return true; }

    // Runs the driver in `workDir_` with a ".env" that points it at the
    // configuration folder; standard error comes back as output.
    ChildExit runDriver() {
        writeFile(workDir_ / ".env", "export TORVEX_CONFIGDIR='" + configDirFromPath() + "'\n");
        const std::string dir = workDir_.str();
        ChildProcess child([&](ChildLink&) {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            if (::chdir(dir.c_str()) != 0) return 126;
            ::unsetenv("TORVEX_CONFIGDIR");  // only ".env" names it
            ::execl(TORVEX_DRIVER_PATH, TORVEX_DRIVER_PATH, static_cast<char*>(nullptr));
            return 127;
        });
        // Bounded: a hostile answer could keep an unguarded driver running.
        return child.waitAtMost(std::chrono::seconds(120));
    }

    std::string configDirFromPath() const {
        return std::filesystem::path(path()).parent_path().parent_path().parent_path().string();
    }

    static std::string minutesAgo(std::chrono::seconds age) {
        return formatRfc3339Local(std::chrono::system_clock::now() - age);
    }

    TempDir workDir_;
};

TEST_F(DriverTest, RefreshesAThirtyMinuteOldFile) {
    store(minutesAgo(std::chrono::minutes(30) + std::chrono::seconds(1)));
    const auto before = std::chrono::system_clock::now();
    const ChildExit run = runDriver();
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output, "");
    ASSERT_EQ(provider().requestsTo("/oauth/token").size(), 1u);

    // Every byte as the store lays it out, with the new tokens and time.
    const std::string text = fileText();
    const std::string updatedKey = "\"updated\": \"";
    const auto at = text.find(updatedKey) + updatedKey.size();
    const std::string updated = text.substr(at, text.find('"', at) - at);
    const auto stamped = parseRfc3339(updated);
    ASSERT_FALSE(stamped.err) << stamped.err.text();
    EXPECT_GE(stamped.value, std::chrono::floor<std::chrono::seconds>(before));
    const auto accessAt = text.find("\"access_token\": \"") + 17;
    const auto idAt = text.find("\"id_token\": \"") + 13;
    const std::string access = text.substr(accessAt, text.find('"', accessAt) - accessAt);
    const std::string id = text.substr(idAt, text.find('"', idAt) - idAt);
    EXPECT_NE(access, "old-access");
    std::string expected = fill(fill(kRefreshedFile, "updated", updated), "rt", refreshToken());
    EXPECT_EQ(text, fill(fill(expected, "access", access), "id", id));
}

TEST_F(DriverTest, LeavesATwentyNineMinuteOldFileUntouched) {
    const std::string stored = store(minutesAgo(std::chrono::minutes(29)));
    const ChildExit run = runDriver();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
    EXPECT_EQ(fileText(), stored);
}

TEST_F(DriverTest, BlockedProviderEndsTheRunWithOne) {
    provider().script("/", standin::CannedAnswer::respond(403, "blocked", "text/plain"));
    const std::string stored = store(minutesAgo(std::chrono::hours(2)));
    const ChildExit run = runDriver();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output.substr(0, 22), "http error code: 403\nD");
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
    EXPECT_EQ(fileText(), stored);
}

// Hostile answers on the probes and on the provider's endpoints leave the
// driver small: with fresh credentials it only probes; with old ones the
// refresh fails on the answer and the device sign-in (approved by the
// stand-in at once) writes new credentials.
TEST_F(DriverTest, HostileAnswersLeaveTheDriverSmall) {
    using standin::CannedAnswer;
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kPeakBoundKiB = 300 * 1024;  // shadow memory and quarantine
#else
    constexpr long kPeakBoundKiB = 100 * 1024;
#endif
    const struct {
        const char* name;
        std::vector<std::pair<std::string, CannedAnswer>> script;
        bool old = false;  // credentials old enough to refresh
    } cases[] = {
        {.name = "probe: gzip bomb", .script = {{"/", CannedAnswer::gzipBomb(200, 4 * kGiB)}}},
        {.name = "probe: endless body", .script = {{"/", CannedAnswer::endlessBody(200)}}},
        {.name = "probe: redirect with an endless body",
         .script = {{"/", CannedAnswer::endlessBody(302).withHeader(
                              "Location", provider().baseURL() + "/connectivity")}}},
        {.name = "token endpoint: gzip bomb",
         .script = {{"/oauth/token", CannedAnswer::gzipBomb(200, 4 * kGiB)}},
         .old = true},
        {.name = "token endpoint: endless body, then a key-set bomb",
         .script = {{"/oauth/token", CannedAnswer::endlessBody(400)},
                    {"/.well-known/jwks.json", CannedAnswer::gzipBomb(200, 4 * kGiB)}},
         .old = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearScript();
        provider().clearRequests();
        for (const auto& [path, answer] : c.script) provider().script(path, answer);
        const std::string stored =
            store(minutesAgo(c.old ? std::chrono::hours(2) : std::chrono::minutes(1)));
        const ChildExit run = runDriver();
        EXPECT_FALSE(run.killed) << "still running after 120 s";
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_LT(run.peakKiB, kPeakBoundKiB);
        EXPECT_EQ(provider().scriptLeft("/oauth/token"), 0u);
        EXPECT_EQ(provider().scriptLeft("/.well-known/jwks.json"), 0u);
        // Old credentials are replaced by the sign-in; fresh ones stay.
        EXPECT_EQ(fileText() != stored, c.old);
    }
}

// The refresh grant goes out on a connection the probes opened, so a
// refresh costs no TCP connection or TLS handshake beyond the probes', and
// it is the only request beyond them: the new ID token is stored as it
// comes, with no key set fetched for it, so a refresh costs one round trip.
// (Here the product site shares the provider's host, so both probes' connections
// can carry it; with TORVEX_VPN only the provider's is there.) Through
// TORVEX_AUTH0_HTTP_PROXY the grant takes a connection of its own.
TEST_F(DriverTest, TheRefreshGoesOutOnAConnectionOfTheProbes) {
    ProxyProcess tinyproxy = ProxyProcess::httpConnect();
    const struct {
        const char* name;
        std::optional<std::string> vpn = {};
        std::optional<std::string> providerProxy = {};
        std::uint64_t connections = 0;
        std::uint64_t handshakes = 0;
        bool onAProbeConnection = true;
    } cases[] = {
        {.name = "provider probe alone", .vpn = "1", .connections = 1, .handshakes = 1},
        {.name = "both probes", .connections = 2, .handshakes = 2},
        {.name = "through TORVEX_AUTH0_HTTP_PROXY",
         .vpn = "1",
         .providerProxy = tinyproxy.url(),
         .connections = 2,
         .handshakes = 2,
         .onAProbeConnection = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearRequests();
        ScopedEnv vpn("TORVEX_VPN", c.vpn);
        ScopedEnv proxy("TORVEX_AUTH0_HTTP_PROXY", c.providerProxy);
        store(minutesAgo(std::chrono::hours(1)));
        const auto connections = provider().tcpConnections();
        const auto handshakes = provider().tlsHandshakes();
        const ChildExit run = runDriver();
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_EQ(provider().tcpConnections() - connections, c.connections);
        EXPECT_EQ(provider().tlsHandshakes() - handshakes, c.handshakes);
        const auto grants = provider().requestsTo("/oauth/token");
        ASSERT_EQ(grants.size(), 1u);
        std::set<std::uint64_t> probeConnections;
        std::vector<std::string> others;
        for (const auto& request : provider().requests()) {
            if (request.path == "/" || request.path == "/product/") {
                probeConnections.insert(request.connection);
            } else if (request.path != "/oauth/token") {
                others.push_back(request.method + " " + request.path);
            }
        }
        EXPECT_EQ(others, std::vector<std::string>{});
        EXPECT_EQ(probeConnections.count(grants[0].connection) == 1, c.onAProbeConnection);
    }
}

}  // namespace
}  // namespace torvexauth::test
