#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/settings.h"
#include "proxy_process.h"
#include "refresh/refresh.h"
#include "refresh_fixture.h"

namespace torvexauth::test {
namespace {

using standin::CannedAnswer;

// Standard error with each log line's date-and-time prefix checked and
// removed.
std::string logLines(const std::string& captured) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )",
                                  std::regex::multiline);
    std::string out;
    std::sregex_iterator it(captured.begin(), captured.end(), stamp), end;
    EXPECT_EQ(std::distance(it, end), std::count(captured.begin(), captured.end(), '\n'))
        << "every line carries a stamp: " << captured;
    return std::regex_replace(captured, stamp, "");
}

struct Outcome {
    Result<TorvexTokenFormat> result;
    std::string log;  // without stamps
};

Outcome refreshWith(const Runtime& clock) {
    testing::internal::CaptureStderr();
    Outcome run{refreshSSO(clock), {}};
    run.log = logLines(testing::internal::GetCapturedStderr());
    return run;
}

constexpr const char* kUnparseable =
    "refresh error: Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try "
    "again later";

// The clock stands at 12:00:00Z; the age counts in whole minutes between
// instants, whatever zone the stamp was written in.
TEST_F(RefreshTest, RefreshesFromThirtyWholeMinutesOn) {
    ScopedZone utc("UTC0");
    struct Case {
        const char* updated;
        bool refreshes;
    };
    const Case cases[] = {
        {"2024-05-01T11:30:01Z", false},           // 29:59
        {"2024-05-01T11:30:00Z", true},            // 30:00
        {"2024-05-01T11:30:00.001Z", false},       // 29:59.999
        {"2024-05-01T11:29:59.5Z", true},          // 30:00.5
        {"2024-05-01T17:00:01+05:30", false},      // 29:59, written east of UTC
        {"2024-05-01T07:30:00-04:00", true},       // 30:00, written west of UTC
        {"2024-05-01T13:00:00Z", false},           // an hour ahead of the clock
        {"2024-04-30T12:00:00.123456789Z", true},  // a day old
        // The whole range of four-digit years, beyond the clock's own count.
        {"0001-01-01T00:00:00Z", true},                  // a zero time left by another tool
        {"0000-01-01T00:00:00+23:59", true},             // the earliest instant written
        {"2424-05-01T10:00:00.5+02:00", false},          // centuries ahead
        {"9999-12-31T23:59:59.999999999-23:59", false},  // the latest instant written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.updated);
        provider().clearRequests();
        const std::string stored = store(c.updated);
        const Outcome run = refreshWith(clock.runtime());
        ASSERT_FALSE(run.result.err) << run.result.err.text();
        EXPECT_EQ(run.log, "");
        EXPECT_EQ(provider().requestsTo("/oauth/token").size(), c.refreshes ? 1u : 0u);
        if (!c.refreshes) {
            EXPECT_EQ(fileText(), stored);
            EXPECT_EQ(run.result.value.Updated, c.updated);
            continue;
        }
        ASSERT_TRUE(run.result.value.Pkce);
        EXPECT_EQ(run.result.value.Updated, "2024-05-01T12:00:00Z");
    }
}

// The rewritten file: three members changed, everything else as read,
// unknown members gone, laid out as the store writes; the stored refresh
// token stays although the provider sent a new one.
TEST_F(RefreshTest, RewritesTheFileWithExactlyThreeMembersChanged) {
    auto knobs = provider().knobs();
    knobs.rotateRefreshTokens = true;
    provider().setKnobs(knobs);
    for (const char* zone : {"UTC0", "IST-5:30", "EST5"}) {
        SCOPED_TRACE(zone);
        ScopedZone local(zone);
        provider().clearRequests();
        store("2024-05-01T11:00:00Z");
        const Outcome run = refreshWith(clock.runtime());
        ASSERT_FALSE(run.result.err) << run.result.err.text();
        const PKCEResponse& fresh = *run.result.value.Pkce;
        EXPECT_NE(fresh.AccessToken, "old-access");
        EXPECT_EQ(std::count(fresh.IDToken.begin(), fresh.IDToken.end(), '.'), 2);
        const std::string updated = std::string(zone) == "UTC0"       ? "2024-05-01T12:00:00Z"
                                    : std::string(zone) == "IST-5:30" ? "2024-05-01T17:30:00+05:30"
                                                                      : "2024-05-01T07:00:00-05:00";
        std::string expected = fill(fill(kRefreshedFile, "updated", updated), "rt", refreshToken());
        expected = fill(fill(expected, "access", fresh.AccessToken), "id", fresh.IDToken);
        EXPECT_EQ(fileText(), expected);
        EXPECT_EQ(run.log, "");
    }
}

TEST_F(RefreshTest, SendsTheGrantFromItsTemplate) {
    store("2024-05-01T11:00:00Z");
    ASSERT_FALSE(refreshWith(clock.runtime()).result.err);
    const auto sent = provider().requestsTo("/oauth/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Connection"), "close");
    EXPECT_EQ(sent[0].body, "{\n    \"grant_type\":\"refresh_token\",\n    \"client_id\": \"" +
                                std::string(ClientID) + "\",\n    \"refresh_token\": \"" +
                                refreshToken() + "\"\n  }");
}

TEST_F(RefreshTest, RecordWithoutTokenAnswerGetsOne) {
    ScopedZone utc("UTC0");
    store("2024-05-01T11:00:00Z",
          R"({"updated":"{updated}","email":"","refresh_token":"{rt}","pkce_response":null})");
    const Outcome run = refreshWith(clock.runtime());
    ASSERT_FALSE(run.result.err) << run.result.err.text();
    const PKCEResponse& fresh = *run.result.value.Pkce;
    EXPECT_FALSE(fresh.AccessToken.empty());
    EXPECT_EQ(fileText(),
              "{\n    \"updated\": \"2024-05-01T12:00:00Z\",\n    \"email\": \"\",\n"
              "    \"refresh_token\": \"" +
                  refreshToken() + "\",\n    \"pkce_response\": {\n        \"access_token\": \"" +
                  fresh.AccessToken + "\",\n        \"expires_in\": 0,\n        \"id_token\": \"" +
                  fresh.IDToken +
                  "\",\n        \"scope\": \"\",\n        \"token_type\": \"\",\n"
                  "        \"refresh_token\": \"\",\n        \"error\": \"\",\n"
                  "        \"error_description\": \"\"\n    }\n}");
}

// Failures of the provider's answer: each is logged and returned, and the
// file stays as it was.
TEST_F(RefreshTest, FailedAnswersLeaveTheFileUntouched) {
    struct Case {
        const char* name;
        CannedAnswer answer;
        std::string error;
    };
    const Case cases[] = {
        {"400 with error",
         CannedAnswer::jsonError(400, "invalid_grant", "Unknown or invalid refresh token. %s"),
         "refresh error: Unknown or invalid refresh token. %s"},
        {"200 with error", CannedAnswer::jsonError(200, "access_denied", "Revoked by admin"),
         "refresh error: Revoked by admin"},
        {"400 with error, no description",
         CannedAnswer::respond(400, R"({"error":"invalid_request"})"), "refresh error"},
        {"502 with HTML", CannedAnswer::respond(502, "<html>Bad gateway</html>", "text/html"),
         kUnparseable},
        {"200 without tokens", CannedAnswer::respond(200, R"({"token_type":"Bearer"})"),
         kUnparseable},
        {"200 not JSON", CannedAnswer::respond(200, "OK", "text/plain"), kUnparseable},
        {"no answer", CannedAnswer::closeConnection(),
         "refresh error: Unable to perform POST request to Auth0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored = store("2024-05-01T11:00:00Z");
        // Each answer three times: when a reused connection closes without
        // an answer, libcurl sends the request again, on the next idle
        // connection to the host or a new one. The two probes left one idle
        // connection each. Spares go before the next case.
        provider().clearScript();
        for (int i = 0; i < 3; ++i) provider().script("/oauth/token", c.answer);
        const Outcome run = refreshWith(clock.runtime());
        ASSERT_TRUE(run.result.err);
        EXPECT_EQ(run.result.err.text(), c.error);
        EXPECT_EQ(run.log, "Token refresh failed: " + c.error + "\n");
        EXPECT_EQ(fileText(), stored);
        EXPECT_EQ(run.result.value.Pkce->AccessToken, "old-access");  // the record as read
    }
}

// Answers built to hurt: escape sequences meant for the terminal, nesting
// and width meant for the decoder. The error keeps the provider's text; the
// log line shows it with the controls replaced.
TEST_F(RefreshTest, HostileAnswersFailAndLogCleanly) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    const std::string deep = "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') +
                             ",\"access_token\":\"a\"}";
    std::string wide = "{";
    for (int i = 0; i < 100'000; ++i) wide += "\"k" + std::to_string(i) + "\":1,";
    wide += "\"access_token\":\"a\"}";
    struct Case {
        const char* name;
        CannedAnswer answer;
        std::string error, log;
    };
    const Case cases[] = {
        {"escape sequences in the description",
         CannedAnswer::jsonError(403, "access_denied",
                                 "\x1b]52;c;cm0gLXJm\x07\x1b[2Jgone\x7f\xC2\x9B"),
         "refresh error: \x1b]52;c;cm0gLXJm\x07\x1b[2Jgone\x7f\xC2\x9B",
         "refresh error: " + R + "]52;c;cm0gLXJm" + R + R + "[2Jgone" + R + R},
        {"100,000 nested lists", CannedAnswer::respond(200, deep), kUnparseable, kUnparseable},
        {"over a mebibyte of members", CannedAnswer::respond(200, wide), kUnparseable,
         kUnparseable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored = store("2024-05-01T11:00:00Z");
        provider().clearScript();
        provider().script("/oauth/token", c.answer);
        const Outcome run = refreshWith(clock.runtime());
        ASSERT_TRUE(run.result.err);
        EXPECT_EQ(run.result.err.text(), c.error);
        EXPECT_EQ(run.log, "Token refresh failed: " + c.log + "\n");
        EXPECT_EQ(fileText(), stored);
    }
}

TEST_F(RefreshTest, FilesThatCannotBeUsed) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: no file
        std::string log;                  // "{path}" stands for the file's path
    };
    const Case cases[] = {
        {"no file", std::nullopt, ""},
        {"null", "null",
         "Token refresh failed: parsing time \"\" as RFC 3339: expected the year\n"},
        {"not JSON", "{\"updated\":", "RefreshSSO: Json decode failed for file {path}\n"},
        {"wrong type", R"({"updated":5})", "RefreshSSO: Json decode failed for file {path}\n"},
        {"not RFC 3339", R"({"updated":"2024-05-01 11:00:00Z"})",
         "Token refresh failed: parsing time \"2024-05-01 11:00:00Z\" as RFC 3339: expected \"T\" "
         "after the day\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path());
        if (c.text) store("", *c.text);
        const Outcome run = refreshWith(clock.runtime());
        EXPECT_TRUE(run.result.err);
        EXPECT_EQ(run.log, fill(c.log, "path", path()));
        EXPECT_EQ(readFile(path()), c.text.value_or(""));
    }
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
}

// With both proxy settings, the grant goes through TORVEX_AUTH0_HTTP_PROXY
// (whatever NO_PROXY says) and the reachability probes through HTTPS_PROXY
// (unless NO_PROXY names the host): each proxy's own log shows what it
// carried. The proxy's password shows nowhere.
TEST_F(RefreshTest, GrantAndProbesTakeTheirOwnProxies) {
    ProxyProcess grantProxy = ProxyProcess::httpConnect("alice", "hunter2");
    ProxyProcess probeProxy = ProxyProcess::socks5();
    ScopedEnv grant("TORVEX_AUTH0_HTTP_PROXY", grantProxy.url("alice:hunter2@"));
    ScopedEnv probes("HTTPS_PROXY", probeProxy.url());
    for (const bool noProxy : {false, true}) {
        SCOPED_TRACE(noProxy ? "NO_PROXY=localhost" : "no NO_PROXY");
        ScopedEnv exempt(
            "NO_PROXY",
            noProxy ? std::optional<std::string>(std::string(ProviderDomainName)) : std::nullopt);
        const std::string grantLog = grantProxy.log(), probeLog = probeProxy.log();
        store("2024-05-01T11:00:00Z");
        provider().clearRequests();
        const Outcome run = refreshWith(clock.runtime());
        ASSERT_FALSE(run.result.err) << run.result.err.text();
        EXPECT_EQ(provider().requestsTo("/").size(), 1u);
        EXPECT_EQ(provider().requestsTo("/oauth/token").size(), 1u);

        const std::string grantSince = grantProxy.log().substr(grantLog.size());
        const std::string probeSince = probeProxy.log().substr(probeLog.size());
        // One tunnel: the grant, and nothing else.
        const std::string tunnel = "CONNECT localhost:" + std::to_string(provider().port());
        EXPECT_NE(grantSince.find(tunnel), std::string::npos);
        EXPECT_EQ(grantSince.find(tunnel), grantSince.rfind(tunnel));
        const std::string socksLine = "connected to 127.0.0.1:" + std::to_string(provider().port());
        EXPECT_EQ(probeSince.find(socksLine) != std::string::npos, !noProxy);
        EXPECT_EQ(run.log.find("hunter2"), std::string::npos);
    }
}

TEST_F(RefreshTest, UnparsableProxyIsReportedBeforeAnythingIsSent) {
    ScopedEnv grant("TORVEX_AUTH0_HTTP_PROXY", "http://alice:hunter2@[::1");
    const std::string stored = store("2024-05-01T11:00:00Z");
    const Outcome run = refreshWith(clock.runtime());
    ASSERT_TRUE(run.result.err);
    const std::string prefix =
        "refresh error: Unable to parse TORVEX_AUTH0_HTTP_PROXY=http://alice:xxxxx@[::1, Error: ";
    EXPECT_EQ(run.result.err.text().substr(0, prefix.size()), prefix);
    EXPECT_EQ(run.log, "Token refresh failed: " + run.result.err.text() + "\n");
    EXPECT_EQ(run.log.find("hunter2"), std::string::npos);
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
    EXPECT_EQ(fileText(), stored);
}

TEST_F(RefreshTest, ProxyThatDoesNotAnswerIsAFailureToSend) {
    ScopedEnv grant("TORVEX_AUTH0_HTTP_PROXY",
                    "http://127.0.0.1:" + std::to_string(freeLoopbackPort()));
    store("2024-05-01T11:00:00Z");
    const Outcome run = refreshWith(clock.runtime());
    EXPECT_EQ(run.result.err.text(), "refresh error: Unable to perform POST request to Auth0");
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
}

}  // namespace
}  // namespace torvexauth::test
