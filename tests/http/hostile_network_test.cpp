// Answers a hostile or broken server, proxy or network would give: bodies
// that never end, compression bombs, silence, redirects elsewhere and down
// to plain http. Each is sent by the stand-in over HTTPS; the requests go
// through the library's one send path, in this process with short limits,
// and in child processes with the real ones, whose peak memory is measured.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "core/process_end.h"
#include "core/settings.h"
#include "http/http_client.h"
#include "http/send.h"
#include "proxy_process.h"
#include "reachability_check.h"
#include "signin/device_flow.h"
#include "signin/exchange.h"
#include "signin/revoke.h"
#include "standin_fixture.h"
#include "test_env.h"
#include "torvexauth/token.h"

namespace torvexauth::test {
namespace {

using namespace std::chrono_literals;
using standin::CannedAnswer;
using Kind = SendOutcome::Kind;

// Equals 1073741824 bytes; it sets how large the decoded gzip bombs below grow.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Runs `call` and returns its result; a call still running after `bound`
// ends the whole test program with a message, since a hung request cannot
// be taken back.
template <class Call>
auto within(std::chrono::seconds bound, const char* what, Call call) {
    // The task is shared with a detached thread, so a call that never returns cannot block the
    // test. It is never joined, and on timeout the program aborts instead.
    auto task = std::make_shared<std::packaged_task<decltype(call())()>>(std::move(call));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end within %lld s\n", what,
                     static_cast<long long>(bound.count()));
        std::abort();
    }
    // get also rethrows any exception the call threw on its thread.
    return result.get();
}

// Limits small enough for tests, large enough for a loaded machine.
ClientLimits testLimits() {
    // These limits surface in the expected messages: 256 << 10 is 262144 bytes of kept body, 16 <<
    // 10 is 16384 bytes of a discarded one, and a 1 s silence shows as 1000 ms.
    ClientLimits limits;
    limits.connect = 10s;
    limits.handshake = 10s;
    limits.silence = 1s;
    limits.keptBody = 256 << 10;
    limits.discardedBody = 16 << 10;
    return limits;
}

// A second stand-in on a free port, to be the other origin a redirect
// names; its request log shows what reached it.
std::unique_ptr<standin::Provider> startSink(bool https) {
    // A failed start is recorded, but the sink is still returned, so the caller's later checks
    // report against it.
    standin::Settings settings;
    settings.https = https;
    auto sink = std::make_unique<standin::Provider>(settings);
    const auto started = sink->start();
    EXPECT_TRUE(started.ok()) << started.error;
    return sink;
}

class HostileNetwork : public FixedPortStandinTest {
  protected:
    // The client is pooled, so connections carry over between requests; the connection-count test
    // below depends on this.
    std::unique_ptr<HTTPClient> client_ = makePooledClient(testLimits());
};

TEST_F(HostileNetwork, AnswersAreBoundedBeforeTheyCostMuch) {
    // 3 * 64 * 1024 = 196608 bytes, under the 262144-byte keep bound. Each 300 ms pause is under
    // the 1 s silence limit, so the whole body must arrive intact however long it takes.
    const auto slow = [] {
        CannedAnswer answer = CannedAnswer::endlessBody(200);
        answer.streamBytes = 3 * 64 * 1024;
        answer.piecePause = 300ms;  // under the silence limit each time
        return answer;
    }();
    const auto redirectBody =
        CannedAnswer::endlessBody(302).withHeader("Location", "/connectivity");
    // Unset fields default to a kept body answered with 200, no text to look for and no body
    // check.
    const struct {
        const char* name;
        CannedAnswer answer;
        BodyUse use = BodyUse::Keep;
        Kind kind = Kind::Answered;
        long status = 200;
        std::string text = {};                  // a part of the outcome's text
        std::optional<std::size_t> zeros = {};  // the body kept
    } cases[] = {
        {.name = "endless body",
         .answer = CannedAnswer::endlessBody(200),
         .kind = Kind::BodyUnreadable,
         .text = "larger than 262144 bytes"},
        {.name = "endless body, dropped",
         .answer = CannedAnswer::endlessBody(200),
         .use = BodyUse::Discard},
        {.name = "gzip bomb",
         .answer = CannedAnswer::gzipBomb(200, kGiB),
         .kind = Kind::BodyUnreadable,
         .text = "larger than 262144 bytes"},
        {.name = "gzip bomb, dropped",
         .answer = CannedAnswer::gzipBomb(200, kGiB),
         .use = BodyUse::Discard},
        {.name = "endless gzip body",
         .answer = CannedAnswer::endlessBody(404, true),
         .kind = Kind::BodyUnreadable,
         .status = 404,
         .text = "larger than"},
        {.name = "gzip body within the bound",
         .answer = CannedAnswer::gzipBomb(200, 200'000),
         .zeros = 200'000},
        {.name = "silence before the status line",
         .answer = CannedAnswer::silent(),
         .kind = Kind::NoAnswer,
         .status = 0,
         .text = "no data from the server for 1000 ms"},
        {.name = "silence before the status line, dropped",
         .answer = CannedAnswer::silent(),
         .use = BodyUse::Discard,
         .kind = Kind::NoAnswer,
         .status = 0},
        {.name = "silence after the status line",
         .answer = CannedAnswer::stallAfter(200, 100),
         .kind = Kind::BodyUnreadable,
         .text = "no data from the server"},
        {.name = "silence after the status line, dropped",
         .answer = CannedAnswer::stallAfter(403, 100),
         .use = BodyUse::Discard,
         .status = 403},
        {.name = "body cut off",
         .answer = CannedAnswer::cutAfter(200, 100),
         .kind = Kind::BodyUnreadable},
        {.name = "body cut off, dropped",
         .answer = CannedAnswer::cutAfter(403, 100),
         .use = BodyUse::Discard,
         .status = 403},
        {.name = "slow body that keeps coming", .answer = slow, .zeros = 3 * 64 * 1024},
        {.name = "redirect with an endless body",
         .answer = redirectBody,
         .kind = Kind::BodyUnreadable,
         .status = 302},
        {.name = "redirect with an endless body, dropped",
         .answer = redirectBody,
         .use = BodyUse::Discard},
    };
    // The script is cleared before each case so earlier answers cannot leak into it. A fetch still
    // running after 20 s aborts the whole program with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearScript();
        provider().script("/hostile", c.answer);
        const SendOutcome got =
            within(20s, c.name, [&] { return fetch(*client_, url("/hostile"), c.use); });
        EXPECT_EQ(got.kind, c.kind) << got.text;
        EXPECT_EQ(got.status, c.status);
        // An empty expected text is found at position 0, so this check passes for cases that name
        // no text.
        EXPECT_NE(got.text.find(c.text), std::string::npos) << got.text;
        // The kept body is the decoded one: a gzip answer of 200000 zero bytes comes back as
        // 200000 NUL characters, which fits under the 262144-byte bound.
        if (c.zeros) {
            EXPECT_EQ(got.body, std::string(*c.zeros, '\0'));
        }
    }
}

// A dropped body up to the bound leaves its connection for the next
// request; a longer one is cut off with its connection. A dropped body is
// counted as it is sent: compressed, it is not decoded at all.
TEST_F(HostileNetwork, OnlyACutOffBodyCostsItsConnection) {
    // A gzip bomb of 1 << 20 decoded bytes is far over the 16384-byte discard bound, but its
    // compressed size is small and discarded bodies are not decoded. That is why it is expected to
    // keep its connection.
    const struct {
        const char* name;
        CannedAnswer answer;
        std::uint64_t newConnections;
    } cases[] = {
        {"small body", CannedAnswer::respond(404, std::string(10'000, 'x'), "text/html"), 0},
        {"endless body", CannedAnswer::endlessBody(404), 1},
        {"compressed body over the bound only once decoded", CannedAnswer::gzipBomb(404, 1 << 20),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This probe leaves an idle pooled connection before the count is taken, so only the
        // hostile answer can cost a new one.
        ASSERT_EQ(fetch(*client_, url("/connectivity"), BodyUse::Discard).kind, Kind::Answered);
        provider().script("/hostile", c.answer);
        const auto before = provider().tcpConnections();
        const SendOutcome got = fetch(*client_, url("/hostile"), BodyUse::Discard);
        EXPECT_EQ(got.kind, Kind::Answered);
        EXPECT_EQ(got.status, 404);
        ASSERT_EQ(fetch(*client_, url("/connectivity"), BodyUse::Discard).kind, Kind::Answered);
        // The difference spans the hostile request and the probe after it. 0 means both reused the
        // pooled connection; 1 means the cut-off connection had to be replaced.
        EXPECT_EQ(provider().tcpConnections() - before, c.newConnections);
    }
}

TEST_F(HostileNetwork, GetsFollowRedirectsButNeverDownToPlainHTTP) {
    // The dead origin uses a loopback port reported free, which nothing listens on.
    const auto httpsSink = startSink(true);
    const auto httpSink = startSink(false);
    const std::string dead = "https://127.0.0.1:" + std::to_string(freeLoopbackPort());
    // Unset fields expect a followed 302 that ends in a 200 and no request at the HTTPS sink.
    const struct {
        const char* name;
        std::string location;
        int status = 302;
        Kind kind = Kind::Answered;
        long lastStatus = 200;
        std::size_t httpsSinkRequests = 0;
    } cases[] = {
        {.name = "same origin", .location = "/connectivity"},
        {.name = "another https origin",
         .location = httpsSink->baseURL() + "/connectivity",
         .httpsSinkRequests = 1},
        {.name = "307 to another https origin",
         .location = httpsSink->baseURL() + "/connectivity",
         .status = 307,
         .httpsSinkRequests = 1},
        {.name = "down to plain http",
         .location = httpSink->baseURL() + "/connectivity",
         .kind = Kind::RedirectStopped,
         .lastStatus = 302},
        {.name = "301 down to plain http, upper-case scheme",
         .location = "HTTP://127.0.0.1:" + std::to_string(httpSink->port()) + "/connectivity",
         .status = 301,
         .kind = Kind::RedirectStopped,
         .lastStatus = 301},
        {.name = "to a port nobody listens on",
         .location = dead + "/",
         .kind = Kind::NoAnswer,
         .lastStatus = 0},
        {.name = "to a scheme that is not http",
         .location = "ftp://127.0.0.1/",
         .kind = Kind::NoAnswer,
         .lastStatus = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httpsSink->clearRequests();
        provider().script("/moved", CannedAnswer::redirect(c.status, c.location));
        const SendOutcome got = fetch(*client_, url("/moved"), BodyUse::Keep);
        EXPECT_EQ(got.kind, c.kind) << got.text;
        EXPECT_EQ(got.status, c.lastStatus);
        // Redirects to another HTTPS origin reach it exactly once. A redirect down to plain http
        // stops with the redirect's own status, whichever case the scheme is written in.
        EXPECT_EQ(httpsSink->requests().size(), c.httpsSinkRequests);
    }
    // Checked after all cases: the plain-http sink received nothing at all.
    EXPECT_TRUE(httpSink->requests().empty());
}

// A redirect from the token, revocation or device endpoints is their answer:
// the refresh token, the code and its verifier, and the device code go
// nowhere else, whichever
// redirect status and target a hostile answer names.
TEST_F(HostileNetwork, SecretsAreNeverSentOnByARedirect) {
    // Each secret-bearing call meets a redirect to a sink on HTTPS or plain http, and the sink's
    // request log must stay empty.
    const auto httpsSink = startSink(true);
    const auto httpSink = startSink(false);
    // A redirect without a readable error body is reported with this fixed text.
    const std::string unparseable =
        "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later";
    const struct {
        const char* name;
        int status;
        const standin::Provider* sink;
    } cases[] = {
        {"307 to https", 307, httpsSink.get()}, {"308 to https", 308, httpsSink.get()},
        {"302 to https", 302, httpsSink.get()}, {"301 to http", 301, httpSink.get()},
        {"307 to http", 307, httpSink.get()},   {"308 to http", 308, httpSink.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto moved = [&](const std::string& path) {
            return CannedAnswer::redirect(c.status, c.sink->baseURL() + path);
        };
        provider().clearRequests();

        // A bare redirect from the token endpoint becomes a refresh error with the fixed text. In
        // the next script, a JSON error body is read even with a Location header, so its own
        // description comes through.
        provider().script("/oauth/token", moved("/oauth/token"));
        const Result<RefreshResponse> refreshed = RefreshToken("refresh-secret");
        EXPECT_EQ(refreshed.err.kind(), &refreshError);
        EXPECT_EQ(refreshed.err.annotation(), unparseable);

        provider().script("/oauth/token",
                          CannedAnswer::jsonError(c.status, "invalid_grant", "moved away")
                              .withHeader("Location", c.sink->baseURL() + "/oauth/token"));
        EXPECT_EQ(RefreshToken("refresh-secret").err.annotation(), "moved away");

        provider().script("/oauth/revoke", moved("/oauth/revoke"));
        // Revocation reports the redirect status as a refusal instead of following it.
        EXPECT_EQ(revokeRefreshToken("refresh-secret", systemRuntime()).text(),
                  "the provider refused with status " + std::to_string(c.status));

        provider().script("/oauth/token", moved("/oauth/token"));
        // The code exchange reports the same fixed text with a full stop added.
        const Result<PKCEResponse> exchanged =
            getToken("code-secret", "verifier-secret", systemRuntime());
        EXPECT_EQ(exchanged.value.ErrorDescription, unparseable + ".");

        // The device flow runs in a child process because orEndProcess ends the process on an
        // error. Exit 1 is expected, while 0 would mean the redirect had been taken as tokens.
        for (const char* path : {"/oauth/device/code", "/oauth/token"}) {
            provider().script(path, moved(path));
            ChildProcess child([](ChildLink&) {
                (void)orEndProcess(deviceAuth("https://api.torvex.test", systemRuntime()));
                return 0;  // the answer was taken for tokens
            });
            const ChildExit exit = child.waitAtMost(60s);
            EXPECT_EQ(exit.code, 1) << path << ": " << exit.output;
        }
        // The token endpoint itself must have been asked four times during the scripted calls. The
        // sink's first stray request body is printed only when the expectation fails.
        EXPECT_EQ(provider().requestsTo("/oauth/token").size(), 4u);
        EXPECT_TRUE(c.sink->requests().empty()) << c.sink->requests().front().body;
    }
}

// TORVEX_AUTH0_HTTP_PROXY's client keeps the same bounds as the default one:
// a proxy that accepts and says nothing, and a provider that falls silent
// behind a real proxy, end the request.
TEST_F(HostileNetwork, TheProxiedClientKeepsTheLimits) {
    // The mute socket listens but never accepts. Connections finish in its backlog, yet no byte
    // ever comes back, so neither a CONNECT reply nor a TLS handshake arrives.
    ProxyProcess tinyproxy = ProxyProcess::httpConnect();
    const int mute = freeLoopbackPort();
    const int muteFD = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(mute));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::listen(fd, 8);
        return fd;
    }();
    ClientLimits limits = testLimits();
    // Connect and handshake limits of 1 s each keep every case well under the 15 s bound checked
    // below.
    limits.connect = 1s;
    limits.handshake = 1s;
    const struct {
        const char* name;
        std::string proxy;
        std::optional<CannedAnswer> answer;
    } cases[] = {
        {"http proxy that never answers CONNECT", "http://127.0.0.1:" + std::to_string(mute), {}},
        {"https proxy that never completes its handshake",
         "https://127.0.0.1:" + std::to_string(mute),
         {}},
        {"provider silent behind tinyproxy", tinyproxy.url(), CannedAnswer::silent()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearScript();
        if (c.answer) provider().script("/oauth/token", *c.answer);
        const auto parsed = parseProxyURL(c.proxy);
        ASSERT_FALSE(parsed.err);
        const auto proxied = makeProxiedClient(parsed.value, limits);
        HTTPRequest request;
        request.method = "POST";
        request.url = url("/oauth/token");
        request.body = "grant_type=refresh_token&refresh_token=x";
        const auto started = std::chrono::steady_clock::now();
        // sendOnce sends the request a single time through the proxied client. A hang past 30 s
        // aborts the program.
        const SendOutcome got = within(30s, c.name, [&] { return sendOnce(*proxied, request); });
        EXPECT_EQ(got.kind, Kind::NoAnswer) << got.text;
        // Ending with NoAnswer is not enough; it must also end quickly, which shows the proxied
        // client kept the limits.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    }
    ::close(muteFD);
}

// --- The reachability check as a process, with the real limits.

std::string blockedAfterHTTPError(const std::string& domain, long code) {
    // This is the exact text the check prints when the last answer is an HTTP error; the code
    // appears in three places.
    return "http error code: " + std::to_string(code) + "\nDomain " + domain +
           " is not reachable, code: " + std::to_string(code) +
           ".\nYour IT administrator may need to put " + domain +
           " in the domain whitelist.\nPlease work with your IT administrator.\n";
}

// Generous: the check itself needs about 15 MB. Under the address
// sanitizer, shadow memory and the quarantine of freed blocks add more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakBoundKiB = 300 * 1024;
#else
// 100 * 1024 KiB is 100 MiB of peak resident memory for the whole child process.
constexpr long kPeakBoundKiB = 100 * 1024;
#endif

// Each case runs the reachability check as a child process with its real limits. The expected exit
// code, output and peak memory all describe the last answer in a redirect chain, not the first.
TEST_F(HostileNetwork, ReachabilityJudgesTheLastAnswerAndStaysSmall) {
    const auto httpSink = startSink(false);
    const std::string dead = "https://127.0.0.1:" + std::to_string(freeLoopbackPort());
    const std::string provider_(ProviderDomainName);
    const struct {
        const char* name;
        std::vector<std::pair<std::string, CannedAnswer>> script;
        std::string output = {};
        int code = 0;
        // An unset count leaves connectivity requests unchecked for that case.
        std::optional<std::size_t> connectivityProbes = {};
    } cases[] = {
        {.name = "redirect to a port nobody listens on",
         .script = {{"/", CannedAnswer::redirect(302, dead + "/")}},
         .connectivityProbes = 1},
        {.name = "redirect to a scheme that is not http",
         .script = {{"/", CannedAnswer::redirect(302, "ftp://127.0.0.1/")}},
         .connectivityProbes = 1},
        {.name = "redirect down to plain http",
         .script = {{"/", CannedAnswer::redirect(302, httpSink->baseURL() + "/connectivity")}},
         .output = blockedAfterHTTPError(provider_, 302),
         .code = 1,
         .connectivityProbes = 1},
        {.name = "403 whose body breaks off, connectivity probe failing",
         .script = {{"/", CannedAnswer::cutAfter(403, 100)},
                    {"/connectivity", CannedAnswer::closeConnection()}},
         .output = blockedAfterHTTPError(provider_, 403),
         .code = 1,
         .connectivityProbes = 0},
        {.name = "gzip bomb", .script = {{"/", CannedAnswer::gzipBomb(200, 4 * kGiB)}}},
        {.name = "endless body", .script = {{"/", CannedAnswer::endlessBody(200)}}},
        {.name = "endless gzip body on the product site",
         .script = {{"/product/", CannedAnswer::endlessBody(200, true)}}},
        {.name = "redirect with an endless body",
         .script = {{"/", CannedAnswer::endlessBody(302).withHeader(
                              "Location", std::string(ProviderBaseURL) + "/product/")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearScript();
        provider().clearRequests();
        for (const auto& [path, answer] : c.script) provider().script(path, answer);
        const ChildExit run = runCheck();
        // A killed child means the check was still running after 60 s.
        EXPECT_FALSE(run.killed) << "still running after 60 s";
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.output, c.output);
        // Even the decoded 4 GiB bomb and the endless bodies must keep the child under the peak
        // bound.
        EXPECT_LT(run.peakKiB, kPeakBoundKiB);
        if (c.connectivityProbes) {
            EXPECT_EQ(provider().requestsTo("/connectivity").size(), *c.connectivityProbes);
        }
    }
    // No case may reach the plain-http sink, including the one that redirects to it.
    EXPECT_TRUE(httpSink->requests().empty());
}

// The message for a standard proxy variable that does not parse shows the
// value with its password masked.
TEST_F(HostileNetwork, AnUnusableProxyVariableIsNamedWithoutItsPassword) {
    // The bracketed IPv6 host is never closed, so the value does not parse.
    ScopedEnv proxy("HTTPS_PROXY", "http://user:pw-secret@[::1");
    const ChildExit run = runCheck();
    EXPECT_EQ(run.code, 1);
    // rfind with position 0 equals 0 only when the output starts with this prefix. The password is
    // shown as xxxxx.
    EXPECT_EQ(run.output.rfind("no internet\nAccess to " + std::string(ProviderBaseURL) +
                                   "/ failed with error invalid proxy address http://user:xxxxx@",
                               0),
              0u)
        << run.output;
    // The real password must appear nowhere in the output, not just in the prefix.
    EXPECT_EQ(run.output.find("pw-secret"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace torvexauth::test
