// The callback server against clients other than the browser: what each
// request gets on the wire, and the bounds that keep a local user from holding
// the sign-in up (slow or endless request heads, connections that fill every
// slot, a port lost half-way through listening).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "callback_harness.h"
#include "child_process.h"

namespace torvexauth::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw connection to the callback port, read with a bound of its own.
class Peer {
  public:
    // A blocking connect to the loopback callback port over IPv4 or IPv6; connected() is false
    // when it is refused.
    explicit Peer(bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(kCallbackPort);
            a.sin6_addr = in6addr_loopback;
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kCallbackPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { ::close(fd_); }

    bool connected() const { return connected_; }
    bool closed() const { return closed_; }
    const std::string& received() const { return received_; }

    // Sends what the socket takes now; false once the server has cut the
    // connection.
    bool send(std::string_view octets) {
        // Only EAGAIN and EWOULDBLOCK leave the peer open. Any other error marks it closed for
        // good. A partial send is not reported.
        const ssize_t n = ::send(fd_, octets.data(), octets.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
        return !closed_;
    }
    // Reads until the server closes or `limit` has passed; returns all that
    // came so far.
    const std::string& readUntilClosed(std::chrono::milliseconds limit = 5000ms) {
        // Each poll waits only for the time left, clamped at zero. A poll timeout ends the read
        // without marking the peer closed; a zero-length or failed recv marks it closed. received_
        // keeps growing across calls.
        const auto deadline = Clock::now() + limit;
        char buffer[65536];
        while (!closed_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) break;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return received_;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

// Ten octets, matching the Content-Length of 10 and the ranges below: bytes=2-5 gives "2345", and
// bytes=9- becomes 9-9.
constexpr std::string_view kContent = "0123456789";

TEST(CallbackAnswers, ByteForByteAsBrowsersHaveAlwaysSeenThem) {
    const std::string ok =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n0123456789";
    const std::string bad =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string unsatisfiable =
        "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string notFound =
        "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string answer;
        // Whether the request counts as the redirect and ends the run. The rows that end it get
        // the page or a part of it; every rejected row leaves it running.
        bool handedOver = true;
    } cases[] = {
        {.name = "plain",
         .request = "GET /oauth/callback?code=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         .answer = ok},
        {.name = "HTTP/1.0", .request = "GET /oauth/callback HTTP/1.0\r\n\r\n", .answer = ok},
        {.name = "percent-encoded path",
         .request = "GET /oauth/%63allback HTTP/1.1\r\n\r\n",
         .answer = ok},
        {.name = "fragment", .request = "GET /oauth/callback#x HTTP/1.1\r\n\r\n", .answer = ok},
        {.name = "odd headers skipped",
         .request = "GET /oauth/callback HTTP/1.1\r\nNoColon\r\nRange : bytes=1-2\r\nA: b\n\r\n",
         .answer = ok},
        {.name = "body left unread",
         .request = "POST /oauth/callback HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         .answer = ok},
        {.name = "head",
         .request = "HEAD /oauth/callback HTTP/1.1\r\n\r\n",
         .answer =
             "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\nContent-Length: "
             "10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
        {.name = "range",
         .request = "GET /oauth/callback HTTP/1.1\r\nrange: bytes=2-5\r\n\r\n",
         .answer = "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Length: "
                   "4\r\nContent-Range: bytes 2-5/10\r\nContent-Type: text/plain; "
                   "charset=utf-8\r\n\r\n2345"},
        {.name = "open range",
         .request = "GET /oauth/callback HTTP/1.1\r\nRange: bytes=9-\r\n\r\n",
         .answer = "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Length: "
                   "1\r\nContent-Range: bytes 9-9/10\r\nContent-Type: text/plain; "
                   "charset=utf-8\r\n\r\n9"},
        {.name = "range past the end",
         .request = "GET /oauth/callback HTTP/1.1\r\nRange: bytes=20-30\r\n\r\n",
         .answer = "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Length: "
                   "0\r\nContent-Range: bytes 20-30/10\r\nContent-Type: text/plain; "
                   "charset=utf-8\r\n\r\n"},
        {.name = "malformed range",
         .request = "GET /oauth/callback HTTP/1.1\r\nRange: bytes=5-2\r\n\r\n",
         .answer = unsatisfiable,
         .handedOver = false},
        {.name = "continue",
         .request =
             "PUT /oauth/callback HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
         .answer = "HTTP/1.1 100 Continue\r\n\r\n" + ok},
        {.name = "other path",
         .request = "GET /favicon.ico HTTP/1.1\r\n\r\n",
         .answer = notFound,
         .handedOver = false},
        {.name = "absolute form",
         .request = "GET http://localhost:9092/oauth/callback HTTP/1.1\r\n\r\n",
         .answer = notFound,
         .handedOver = false},
        {.name = "unknown method",
         .request = "FOO /oauth/callback HTTP/1.1\r\n\r\n",
         .answer = bad,
         .handedOver = false},
        {.name = "HTTP/2.0",
         .request = "GET /oauth/callback HTTP/2.0\r\n\r\n",
         .answer = bad,
         .handedOver = false},
        {.name = "bare line feeds",
         .request = "GET /oauth/callback HTTP/1.1\n\n",
         .answer = bad,
         .handedOver = false},
        {.name = "two queries",
         .request = "GET /oauth/callback?a?b HTTP/1.1\r\n\r\n",
         .answer = bad,
         .handedOver = false},
        {.name = "request line too long",
         .request = "GET /oauth/callback?x=" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
         .answer = "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
         .handedOver = false},
        {.name = "header line too long",
         .request = "GET /oauth/callback HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         .answer = bad,
         .handedOver = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each row, so no row's state reaches the next.
        CallbackServerRun run(answering(std::string(kContent)));
        Peer peer;
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(c.request));
        EXPECT_EQ(peer.readUntilClosed(), c.answer);
        // A returning run gets 2 s. A run that should keep going is given only 200 ms to show that
        // it did not return.
        EXPECT_EQ(run.returned(c.handedOver ? 2s : 200ms), c.handedOver);
        if (!run.returned()) {
            // A plain request ends a run that is still waiting, so the next row can take the port
            // again.
            Peer ender;
            ASSERT_TRUE(ender.send("GET /oauth/callback HTTP/1.1\r\n\r\n"));
            (void)ender.readUntilClosed();
        }
        ASSERT_TRUE(run.returned(5s)) << "the flow did not end";
    }
}

// Each row sends a request head that never ends, or ends too late; the
// server must answer or cut it within the bounds, however much keeps coming.
TEST(CallbackBounds, EndlessOrSlowRequestHeadsAreCutShort) {
    // 112 octets per line; the endless-headers row repeats it.
    const std::string filler = "X-Filler: " + std::string(100, 'h') + "\r\n";
    const struct {
        const char* name;
        std::string start;
        std::string repeat;  // sent again and again after `start`
        std::chrono::milliseconds pause{0};
        std::string answerStart;  // empty: cut without an answer
    } cases[] = {
        {.name = "endless request line",
         .start = "GET /",
         .repeat = std::string(4096, 'a'),
         .answerStart = "HTTP/1.1 414 URI Too Long\r\n"},
        {.name = "endless header line",
         .start = "GET /oauth/callback HTTP/1.1\r\nX: ",
         .repeat = std::string(4096, 'a'),
         .answerStart = "HTTP/1.1 400 Bad Request\r\n"},
        {.name = "endless headers",
         .start = "GET /oauth/callback HTTP/1.1\r\n",
         .repeat = filler,
         .answerStart = "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {.name = "one octet every 300 ms",
         .start = "G",
         .repeat = "E",
         .pause = 300ms,
         .answerStart = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackServerRun run(answering(std::string(kContent)));
        Peer peer;
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(c.start));
        // The clock starts after the opening part, so the three-second lower bound of the silent
        // row counts from its first octet.
        const auto start = Clock::now();
        // Generous: the server's own limit is five seconds for a head.
        while (!peer.closed() && Clock::now() - start < 12s) {
            // Sends the repeat on every pass. The read also paces the loop: 300 ms per octet for
            // the slow row, 1 ms for the floods.
            peer.send(c.repeat);
            (void)peer.readUntilClosed(c.pause > 0ms ? c.pause : 1ms);
        }
        const bool cut = peer.closed();
        EXPECT_TRUE(cut) << "the connection was still open after 12 s";
        // The slow row must be cut without any answer, and not before 3 s have passed.
        if (c.answerStart.empty()) {
            EXPECT_EQ(peer.received(), "");
            EXPECT_GT(Clock::now() - start, 3s) << "cut before its time was up";
        } else {
            EXPECT_TRUE(peer.received().starts_with(c.answerStart)) << peer.received();
        }
        // A cut or refused head must not end the flow. A plain request afterwards still gets the
        // page and ends the run.
        EXPECT_FALSE(run.returned());
        Peer browser;
        ASSERT_TRUE(browser.send("GET /oauth/callback HTTP/1.1\r\n\r\n"));
        EXPECT_NE(browser.readUntilClosed().find("0123456789"), std::string::npos);
        EXPECT_TRUE(run.returned(5s));
    }
}

TEST(CallbackBounds, ANewConnectionTakesTheSlotOfTheOldestIdleOne) {
    CallbackServerRun run(answering("page"));
    // Every slot of 127.0.0.1 taken by a client that began a request line and
    // went quiet; then one more such client.
    std::vector<std::unique_ptr<Peer>> squatters;
    // Per the comment above, nine peers are one more than the slots of 127.0.0.1.
    for (int i = 0; i < 9; ++i) {
        squatters.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(squatters.back()->connected());
        ASSERT_TRUE(squatters.back()->send("G"));
        // The pause makes the server accept the peers in index order, so index 0 is the oldest.
        std::this_thread::sleep_for(50ms);  // accepted in this order
    }
    // The oldest peer is expected to be closed with nothing sent to it.
    EXPECT_TRUE(squatters.front()->readUntilClosed(2s).empty());
    EXPECT_TRUE(squatters.front()->closed()) << "the oldest idle connection kept its slot";
    (void)squatters[1]->readUntilClosed(100ms);
    EXPECT_FALSE(squatters[1]->closed()) << "more than the oldest was cut";

    // The browser, coming after them all, is answered at once.
    const auto start = Clock::now();
    Peer browser;
    ASSERT_TRUE(browser.send("GET /oauth/callback HTTP/1.1\r\n\r\n"));
    EXPECT_NE(browser.readUntilClosed(3s).find("page"), std::string::npos);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(run.returned(3s));
    // And the flow's end cut everyone else.
    for (std::size_t i = 1; i < squatters.size(); ++i) {
        EXPECT_TRUE(squatters[i]->readUntilClosed(1s).empty());
        EXPECT_TRUE(squatters[i]->closed()) << "connection " << i << " outlived the flow";
    }
}

// When 127.0.0.1 could be listened on but ::1 could not, a request that
// reached 127.0.0.1 meanwhile must not keep the failure from returning.
TEST(CallbackBounds, AFailureOnTheSecondAddressReturnsAtOnce) {
    // The test is skipped when ::1 cannot be held on this host.
    PortHolder probe("::1", kCallbackPort);
    if (!probe.held()) GTEST_SKIP() << "this host has no IPv6 loopback";
    ChildProcess attempts([](ChildLink&) {
        // Holding ::1 in the child makes the second listen of every start fail.
        PortHolder other("::1", kCallbackPort);
        std::atomic<bool> stop{false};
        // Requests on the callback path as fast as two threads can send
        // them, so that some arrive between the two listens.
        std::vector<std::thread> hammers;
        // Two threads connect over IPv4 and send a callback request again and again, so that some
        // requests land between the two listens.
        for (int i = 0; i < 2; ++i) {
            hammers.emplace_back([&] {
                while (!stop) {
                    Peer peer;
                    if (peer.connected()) {
                        (void)peer.send("GET /oauth/callback HTTP/1.1\r\n\r\n");
                    }
                }
            });
        }
        int status = 0;
        for (int i = 0; i < 2000 && status == 0; ++i) {
            // Status 2 means a start came back without an error. Otherwise up to 2000 failing
            // starts run, and the child returns 0.
            if (!startCallbackServer("9092", "/oauth/callback", answering("x")).Error) status = 2;
        }
        stop = true;
        for (std::thread& hammer : hammers) hammer.join();
        return status;
    });
    const auto start = Clock::now();
    while (!attempts.finished() && Clock::now() - start < 30s) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(attempts.finished()) << "startCallbackServer hung after ::1 failed";
    // Exit code 0 means every start failed.
    EXPECT_EQ(attempts.wait().code, 0) << "a start succeeded though ::1 was taken";
}

}  // namespace
}  // namespace torvexauth::test
