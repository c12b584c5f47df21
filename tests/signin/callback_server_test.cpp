// The one-shot callback server on its own: routing, the hand-over, shutdown,
// static answers, and where it listens. Port 9092 is taken by every test here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "callback_harness.h"
#include "signin/redirect_handler.h"
#include "torvexauth/types.h"

namespace torvexauth::test {
namespace {

using namespace std::chrono_literals;

// Every path other than the exact callback path, including a longer path, a sub-path and an
// upper-case variant, must get 404 for both GET and POST. None of them may end the flow; only the
// final exact hit hands over a result.
TEST(CallbackServer, OtherPathsGet404AndTheFlowKeepsWaiting) {
    CallbackServerRun run(answering("done"));
    auto client = loopbackClient();
    for (const char* path :
         {"/favicon.ico", "/", "/oauth/callback/more", "/oauth/callbacks", "/OAUTH/CALLBACK"}) {
        SCOPED_TRACE(path);
        auto get = client.Get(path);
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, 404);
        auto post = client.Post(path, "x", "text/plain");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 404);
    }
    // The 100 ms wait gives a wrongly handed-over result time to show up as a ready future before
    // the real hit is made.
    EXPECT_FALSE(run.returned(100ms)) << "a 404 handed something over";

    // The query string is not part of the match, so this still reaches the route. answering()
    // hands over the request's method, hence "GET" below.
    auto hit = client.Get("/oauth/callback?code=abc");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->status, 200);
    EXPECT_EQ(hit->body, "done");
    CallbackResult result = run.result();
    EXPECT_EQ(std::any_cast<std::string>(result.Interface), "GET");
    EXPECT_FALSE(result.Error);
}

// Each method gets a fresh server because, after one request is handed over, nothing listens any
// more.
TEST(CallbackServer, AnyMethodReachesTheRoute) {
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"}) {
        SCOPED_TRACE(method);
        CallbackServerRun run(answering("page"));
        auto client = loopbackClient();
        httplib::Request request;
        request.method = method;
        request.path = "/oauth/callback";
        auto answer = client.send(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        // A HEAD answer carries no body, so the expected body is empty for it, yet the method
        // still reaches the callback and is handed over.
        EXPECT_EQ(answer->body, std::string(method) == "HEAD" ? "" : "page");
        EXPECT_EQ(std::any_cast<std::string>(run.result().Interface), method);
    }
}

// Each case gets its own server since the first answered request ends it. The ten-byte body is
// served with Range handling; for example "bytes=-3" asks for the last three bytes, so the range
// is 7-9 of 10 and the body is "789".
TEST(CallbackServer, StaticAnswersHonourRangeAndHead) {
    const struct {
        const char* name;
        const char* method;
        const char* range;
        int status;
        std::string body;
        const char* contentRange;
    } cases[] = {
        {"whole", "GET", nullptr, 200, "0123456789", nullptr},
        {"range", "GET", "bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"suffix range", "GET", "bytes=-3", 206, "789", "bytes 7-9/10"},
        {"head", "HEAD", nullptr, 200, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackServerRun run(answering("0123456789"));
        auto client = loopbackClient();
        httplib::Request request;
        request.method = c.method;
        request.path = "/oauth/callback";
        // Only the ranged cases add the header; a null range means a plain request.
        if (c.range) request.headers.emplace("Range", c.range);
        auto answer = client.send(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange ? c.contentRange : "");
        // Content-Length is checked only for HEAD, where it must still report the ten bytes the
        // body would have had, although none are sent.
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(answer->get_header_value("Content-Length"), "10");
        }
        // The answer is built from a string rather than a file, so no modification time may be
        // sent.
        EXPECT_FALSE(answer->has_header("Last-Modified"));
        (void)run.result();
    }
}

// A raw client that sends one request and reads the answer only when asked,
// so the server's write can be held up.
class RawClient {
  public:
    // Connects over IPv4 loopback and sends the whole request at once, but never reads, so the
    // answer stays unread until readAll is called.
    explicit RawClient(const std::string& request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kCallbackPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // SO_RCVBUF is set before connect so the small buffer applies to this connection, which
        // lets a large answer stall the server's write.
        int small = 4096;  // keep the kernel from buffering the whole answer
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // connected_ is true only when connect succeeds and send writes every byte; a short send
        // counts as a failure.
        connected_ =
            ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Reads until the server closes the connection; recv returning 0 or -1 ends the loop, so on an
    // error the part read so far is returned as it is.
    std::string readAll() {
        std::string all;
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// The page is 8 << 20 = 8,388,608 bytes, far more than the small receive buffer plus the server's
// send buffer hold. The server therefore stays blocked in its write until the raw client reads.
TEST(CallbackServer, ReturnsOnlyOnceTheBrowsersAnswerIsSent) {
    const std::string page(8 << 20, 'x');  // far more than socket buffers hold
    CallbackServerRun run(answering(page));
    RawClient browser("GET /oauth/callback?code=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(browser.connected());
    // For these 500 ms the server must still be writing; returning here would mean the result was
    // handed over before the browser got its whole page.
    EXPECT_FALSE(run.returned(500ms)) << "returned while the answer was still being written";
    const std::string answer = browser.readAll();
    EXPECT_TRUE(run.returned(10s));
    // The raw answer holds the status line and headers before the body, so it must be longer than
    // the page, and the page must be its tail.
    ASSERT_GT(answer.size(), page.size());
    EXPECT_EQ(answer.substr(answer.size() - page.size()), page);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
}

// The callback holds the first request inside itself on a condition variable, so a second request
// can be made while the first is still being handled.
TEST(CallbackServer, LaterRequestsNeitherWaitNorReplaceTheResult) {
    std::mutex mutex;
    std::condition_variable changed;
    bool firstInside = false, release = false;
    CallbackServerRun run([&](CallbackAnswer& w, const CallbackRequest& r) {
        std::unique_lock lock(mutex);
        firstInside = true;
        changed.notify_all();
        // The wait releases the mutex until the test sets release. The predicate covers spurious
        // wakeups and a notify sent before the wait began.
        changed.wait(lock, [&] { return release; });
        serveContent(w, "first");
        return CallbackResult{r.queryValue("n"), {}};
    });
    // The first request runs on its own thread because it blocks until the test releases it.
    auto firstAnswer = std::async(std::launch::async, [] {
        auto client = loopbackClient();
        return client.Get("/oauth/callback?n=1");
    });
    {
        std::unique_lock lock(mutex);
        // Waiting for firstInside makes sure the second request is sent only after the first has
        // entered the callback.
        changed.wait(lock, [&] { return firstInside; });
    }
    // While the first request is still being handled, a reload is answered
    // at once and changes nothing.
    auto client = loopbackClient();
    const auto start = std::chrono::steady_clock::now();
    auto second = client.Get("/oauth/callback?n=2");
    ASSERT_TRUE(second);
    // The two-second bound shows the reload did not queue behind the blocked first request.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(second->status, 200);
    EXPECT_NE(second->body.find("already"), std::string::npos);
    // returned() with no wait only polls: the reload must not have finished the flow.
    EXPECT_FALSE(run.returned());
    {
        // release is set under the mutex so the callback's predicate sees it; the notify follows
        // once the lock is dropped.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    auto first = firstAnswer.get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "first");
    // The result carries the first request's n=1, not the reload's n=2.
    EXPECT_EQ(std::any_cast<std::string>(run.result().Interface), "1");
    // Once the flow has returned, nothing listens any more.
    EXPECT_FALSE(loopbackClient().Get("/oauth/callback?n=3"));
}

// The callback throws before serving anything. The request must still get an answer, and the
// result must hold no value and an error text built from the exception's message.
TEST(CallbackServer, ThrowingCallbackStillEndsTheWait) {
    CallbackServerRun run([](CallbackAnswer&, const CallbackRequest&) -> CallbackResult {
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(loopbackClient().Get("/oauth/callback"));
    CallbackResult result = run.result();
    EXPECT_FALSE(result.Interface.has_value());
    EXPECT_EQ(result.Error.text(), "The sign-in callback failed: boom");
}

// Run for both loopback addresses: with the port already held on either one, startCallbackServer
// runs on this thread and must never call the listening callback. Within five seconds it must
// return an error naming the port and the system's reason.
TEST(CallbackServer, PortTakenEndsAtOnceWithTheReason) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        PortHolder other(host, kCallbackPort);
        ASSERT_TRUE(other.held());
        bool listened = false;
        const auto start = std::chrono::steady_clock::now();
        CallbackResult result = startCallbackServer("9092", "/oauth/callback", answering("x"),
                                                    [&] { listened = true; });
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(listened);
        EXPECT_FALSE(result.Interface.has_value());
        ASSERT_TRUE(result.Error);
        EXPECT_NE(result.Error.text().find("port 9092"), std::string::npos) << result.Error.text();
        EXPECT_NE(result.Error.text().find("Address already in use"), std::string::npos)
            << result.Error.text();
    }
}

// Addresses of this host other than loopback ones.
std::vector<std::pair<int, std::string>> outsideAddresses() {
    // Collects each non-loopback IPv4 and IPv6 address as its family and printable text; if
    // getifaddrs fails, the list is empty.
    std::vector<std::pair<int, std::string>> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Entries without an address, and those of loopback interfaces, are skipped.
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = i->ifa_addr->sa_family;
        if (family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                        sizeof text);
        } else if (family == AF_INET6) {
            const auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a scope
            ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        found.emplace_back(family, text);
    }
    ::freeifaddrs(list);
    return found;
}

// The local addresses (in the kernel's hexadecimal) of the sockets listening
// on the callback port, from a table such as /proc/net/tcp.
std::vector<std::string> listeningOnCallbackPort(const std::string& table) {
    // Each row after the header gives slot, local address, remote address and state. Rows in state
    // "0A", the listening sockets this function looks for, are kept if their port matches. If the
    // file cannot be opened, getline fails at once and the list is empty.
    std::vector<std::string> found;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    char port[8];
    // The port is written the way the table writes it, as four upper-case hex digits, so 9092
    // becomes "2384".
    std::snprintf(port, sizeof port, "%04X", kCallbackPort);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // rfind takes the last colon, which splits the address from the port; only the address
        // part is returned.
        const std::size_t colon = local.rfind(':');
        if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == port) {
            found.push_back(local.substr(0, colon));
        }
    }
    return found;
}

// Besides connecting on both loopback addresses and being refused on every outside one, the test
// reads the kernel's tables. This keeps the check meaningful on a host with no outside address.
TEST(CallbackServer, ListensOnLoopbackOnly) {
    CallbackServerRun run(answering("x"));
    EXPECT_TRUE(acceptsConnections("127.0.0.1", kCallbackPort));
    EXPECT_TRUE(acceptsConnections("::1", kCallbackPort));
    const auto outside = outsideAddresses();
    for (const auto& [family, host] : outside) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(acceptsConnections(host, kCallbackPort));
    }
    // The sockets' own addresses, as the kernel lists them: this holds on a
    // host with no address outside loopback too.
    EXPECT_EQ(listeningOnCallbackPort("/proc/net/tcp"), std::vector<std::string>{"0100007F"});
    EXPECT_EQ(listeningOnCallbackPort("/proc/net/tcp6"),
              std::vector<std::string>{"00000000000000000000000001000000"});
    // A request over IPv6 ends the flow, so the server returns before the test ends.
    ASSERT_TRUE(loopbackClient("::1").Get("/oauth/callback"));
    (void)run.result();
}

// The sign-in's own handler, for redirects that carry the provider's error:
// no exchange runs, so no provider is needed.
TEST(CallbackHandler, ProviderErrorsComeBackWithoutAnExchangeOrAPage) {
    const struct {
        const char* name;
        const char* query;
        const char* error;
        const char* description;
        const char* text;
    } cases[] = {
        {"error", "error=access_denied&error_description=User%20said%20no", "access_denied",
         "User said no", "authorization error: User said no"},
        {"code and error together", "code=abc&error=login_required&error_description=again",
         "login_required", "again", "authorization error: again"},
        {"first value counts",
         "error=first&error=second&error_description=one+two&"
         "error_description=three",
         "first", "one two", "authorization error: one two"},
        {"no description", "error=server_error", "server_error", "", "authorization error"},
        {"percent sign kept", "error=x&error_description=100%25+sure+%25s", "x", "100% sure %s",
         "authorization error: 100% sure %s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With an error in the query, the handler must answer 200 with an empty page. It hands
        // over a PKCEResponse holding only the error and its description, plus an error text.
        // Repeated parameters keep their first value, "+" becomes a space, and "%25" becomes a
        // percent sign, with "%s" left as it is.
        CallbackServerRun run(callbackHandler("verifier", systemRuntime()));
        auto answer = loopbackClient().Get(std::string("/oauth/callback?") + c.query);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "");
        CallbackResult result = run.result();
        PKCEResponse expected;
        expected.Error = c.error;
        expected.ErrorDescription = c.description;
        EXPECT_EQ(std::any_cast<PKCEResponse>(result.Interface), expected);
        EXPECT_EQ(result.Error.text(), c.text);
    }
}

// The POST carries a form body with its own error; only the query's value may be read.
TEST(CallbackHandler, QueryOnlyNotTheBody) {
    CallbackServerRun run(callbackHandler("verifier", systemRuntime()));
    auto answer = loopbackClient().Post("/oauth/callback?error=from_query", "error=from_body",
                                        "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::any_cast<PKCEResponse>(run.result().Interface).Error, "from_query");
}

}  // namespace
}  // namespace torvexauth::test
