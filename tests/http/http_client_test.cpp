#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/http_client.h"
#include "http/send.h"
#include "proxy_process.h"
#include "standin_fixture.h"
#include "test_env.h"

namespace torvexauth::test {
namespace {

using namespace std::chrono_literals;

HTTPRequest get(const std::string& url) {
    HTTPRequest request;
    request.url = url;
    return request;
}

HTTPRequest tokenPost(const std::string& url) {
    HTTPRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = "grant_type=refresh_token&refresh_token=unknown";
    return request;
}

using DefaultClientTest = StandinTest;

TEST_F(DefaultClientTest, RequestsToOneHostShareOneConnection) {
    const auto before = provider().tcpConnections();
    for (const char* path : {"/", "/connectivity", "/.well-known/jwks.json"}) {
        SCOPED_TRACE(path);
        const HTTPResult result = defaultClient().send(get(url(path)));
        ASSERT_FALSE(result.err) << result.err.text();
        EXPECT_EQ(result.value.status, 200);
        EXPECT_FALSE(result.value.body.empty());
    }
    EXPECT_EQ(provider().tcpConnections() - before, 1u);
}

TEST_F(DefaultClientTest, ServesManyThreadsAtOnce) {
    constexpr int kThreads = 8, kEach = 5;
    std::vector<long> statuses(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                statuses[t * kEach + i] =
                    defaultClient().send(get(url("/connectivity"))).value.status;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const long status : statuses) EXPECT_EQ(status, 200);
    EXPECT_EQ(provider().requestsTo("/connectivity").size(), statuses.size());
}

TEST_F(DefaultClientTest, SendsMethodHeadersAndBodyAndReturnsErrorStatuses) {
    HTTPRequest request = tokenPost(url("/oauth/token"));
    request.headers.emplace_back("Connection", "close");
    const HTTPResult result = defaultClient().send(request);
    ASSERT_FALSE(result.err) << result.err.text();
    EXPECT_GE(result.value.status, 400);
    const auto logged = provider().requestsTo("/oauth/token");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].method, "POST");
    EXPECT_EQ(logged[0].body, request.body);
    EXPECT_EQ(logged[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(logged[0].header("Connection"), "close");
    EXPECT_EQ(logged[0].header("Expect"), "");
}

TEST_F(DefaultClientTest, StopsAfterTenRedirectsWithTheLastAnswer) {
    for (int i = 0; i < 15; ++i) provider().script("/loop", standin::CannedAnswer::redirectLoop());
    const SendOutcome result = fetch(url("/loop"), BodyUse::Keep);
    EXPECT_EQ(result.kind, SendOutcome::Kind::RedirectStopped);
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(provider().requestsTo("/loop").size(), 11u);  // the request and ten redirects
}

TEST_F(DefaultClientTest, AnswerCutOffIsAFailureWithoutStatus) {
    provider().script("/connectivity", standin::CannedAnswer::closeConnection());
    const HTTPResult result = defaultClient().send(get(url("/connectivity")));
    EXPECT_TRUE(result.err);
    EXPECT_EQ(result.value.status, 0);
}

// GETs of one group run at once: one ends while another still waits for
// its answer, and ending the group breaks the other off.
TEST_F(DefaultClientTest, FetchesOfAGroupEndEachOnTheirOwn) {
    ClientLimits limits;
    limits.silence = 30s;  // far beyond the bound below
    const auto client = makePooledClient(limits);
    provider().script("/hanging", standin::CannedAnswer::silent());
    provider().script("/moved", standin::CannedAnswer::redirect(302, "/connectivity"));
    const auto started = std::chrono::steady_clock::now();
    {
        FetchGroup group(*client);
        group.start(url("/hanging"), BodyUse::Keep);
        const FetchGroup::ID moved = group.start(url("/moved"), BodyUse::Keep);
        const SendOutcome got = group.finish(moved);
        EXPECT_EQ(got.kind, SendOutcome::Kind::Answered) << got.text;
        EXPECT_EQ(got.status, 200);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(provider().requestsTo("/hanging").size(), 1u);
    EXPECT_EQ(provider().requestsTo("/connectivity").size(), 1u);
}

// The connections a group opened stay with the client: the requests after
// it, alone or in another group, open none.
TEST_F(DefaultClientTest, ConnectionsOfAGroupServeTheRequestsAfterIt) {
    const auto client = makePooledClient(ClientLimits{});
    const auto connections = provider().tcpConnections();
    const auto handshakes = provider().tlsHandshakes();
    {
        FetchGroup group(*client);
        const FetchGroup::ID first = group.start(url("/"), BodyUse::Discard);
        const FetchGroup::ID second = group.start(url("/product/"), BodyUse::Discard);
        EXPECT_EQ(group.finish(second).status, 200);
        EXPECT_EQ(group.finish(first).status, 200);
    }
    // Two GETs at once over HTTP/1.1 take a connection each.
    EXPECT_EQ(provider().tcpConnections() - connections, 2u);
    EXPECT_EQ(provider().tlsHandshakes() - handshakes, 2u);
    const HTTPResult grant = client->send(tokenPost(url("/oauth/token")));
    ASSERT_FALSE(grant.err) << grant.err.text();
    EXPECT_EQ(fetch(*client, url("/.well-known/jwks.json"), BodyUse::Keep).status, 200);
    {
        FetchGroup group(*client);
        const FetchGroup::ID first = group.start(url("/"), BodyUse::Discard);
        const FetchGroup::ID second = group.start(url("/product/"), BodyUse::Discard);
        EXPECT_EQ(group.finish(first).status, 200);
        EXPECT_EQ(group.finish(second).status, 200);
    }
    EXPECT_EQ(provider().tcpConnections() - connections, 2u);
    EXPECT_EQ(provider().tlsHandshakes() - handshakes, 2u);
}

// A folder of certificates named by subject hash, as OpenSSL looks them up.
std::string hashedCertificateDir(const TempDir& dir, const std::string& caFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(caFile.c_str(), "r"), &std::fclose);
    std::unique_ptr<X509, void (*)(X509*)> cert(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    std::filesystem::copy_file(caFile, dir / name);
    return dir.str();
}

TEST_F(DefaultClientTest, TrustsWhatSSLCertFileAndSSLCertDirName) {
    TempDir certDir;
    const std::string caFile = provider().caFile();
    const std::string hashed = hashedCertificateDir(certDir, caFile);
    struct Case {
        const char* name;
        std::optional<std::string> file, dir;
        bool trusted;
    };
    const Case cases[] = {
        {"system store only", std::nullopt, std::nullopt, false},
        {"SSL_CERT_FILE", caFile, std::nullopt, true},
        {"SSL_CERT_DIR", std::nullopt, hashed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv file("SSL_CERT_FILE", c.file), dir("SSL_CERT_DIR", c.dir);
        HTTPRequest request = get(url("/connectivity"));
        request.headers.emplace_back("Connection", "close");  // each case verifies anew
        const HTTPResult result = defaultClient().send(request);
        EXPECT_EQ(!result.err, c.trusted) << result.err.text();
        EXPECT_EQ(result.value.status, c.trusted ? 200 : 0);
    }
}

// Proxies named by the standard variables carry the default client's
// requests; the proxies' own logs show which one did.
TEST_F(DefaultClientTest, GoesThroughTheProxyOfTheStandardVariables) {
    ProxyProcess http = ProxyProcess::httpConnect();
    ProxyProcess socks = ProxyProcess::socks5();
    struct Case {
        const char* name;
        std::string httpsProxy, noProxy;
        const ProxyProcess* expected;  // null: direct
    };
    const Case cases[] = {
        {"http proxy", http.url(), "", &http},
        {"no scheme means http", "127.0.0.1:" + std::to_string(http.port()), "", &http},
        {"socks5 proxy", socks.url(), "", &socks},
        {"NO_PROXY names the host", http.url(), "example.org,localhost", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string httpLog = http.log(), socksLog = socks.log();
        ScopedEnv proxy("HTTPS_PROXY", c.httpsProxy), noProxy("NO_PROXY", c.noProxy);
        HTTPRequest request = get(url("/connectivity"));
        request.headers.emplace_back("Connection", "close");
        const HTTPResult result = defaultClient().send(request);
        ASSERT_FALSE(result.err) << result.err.text();
        EXPECT_EQ(result.value.status, 200);
        EXPECT_EQ(http.log().size() > httpLog.size(), c.expected == &http);
        EXPECT_EQ(socks.log().size() > socksLog.size(), c.expected == &socks);
    }
    EXPECT_NE(http.log().find("CONNECT localhost:" + std::to_string(provider().port())),
              std::string::npos);
    EXPECT_NE(socks.log().find("connected to 127.0.0.1:" + std::to_string(provider().port())),
              std::string::npos);
}

using ProviderClientTest = StandinTest;

// TORVEX_AUTH0_HTTP_PROXY carries provider requests whatever NO_PROXY says,
// with the proxy's credentials taken from the URL.
TEST_F(ProviderClientTest, GoesThroughTheNamedProxyWithItsCredentials) {
    ProxyProcess http = ProxyProcess::httpConnect("alice", "s3cret");
    ProxyProcess socks = ProxyProcess::socks5("bob", "p@ss");
    ScopedEnv noProxy("NO_PROXY", "localhost,127.0.0.1");
    struct Case {
        const char* name;
        std::string value;
        const ProxyProcess* proxy;
        bool reaches;
    };
    const Case cases[] = {
        {"http, CONNECT", http.url("alice:s3cret@"), &http, true},
        {"http, wrong password", http.url("alice:wrong@"), &http, false},
        {"socks5", socks.url("bob:p%40ss@"), &socks, true},
        {"socks5, no login", socks.url(), &socks, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearRequests();
        const std::string logBefore = c.proxy->log();
        ScopedEnv env("TORVEX_AUTH0_HTTP_PROXY", c.value);
        const ProviderClientChoice choice = chooseProviderClient();
        ASSERT_TRUE(choice.proxied);
        const HTTPResult result = choice.client().send(tokenPost(url("/oauth/token")));
        EXPECT_EQ(!result.err, c.reaches) << result.err.text();
        EXPECT_EQ(provider().requestsTo("/oauth/token").size(), c.reaches ? 1u : 0u);
        // The SOCKS proxy logs only the connections it made.
        if (c.reaches) {
            EXPECT_GT(c.proxy->log().size(), logBefore.size());
        }
    }
    EXPECT_NE(http.log().find("CONNECT localhost:" + std::to_string(provider().port())),
              std::string::npos);
}

TEST_F(ProviderClientTest, ValuesThatNameNoProxyFailToSend) {
    for (const std::string value : {"proxy.example:8080", "ftp://127.0.0.1:21", "/relative"}) {
        SCOPED_TRACE(value);
        ScopedEnv env("TORVEX_AUTH0_HTTP_PROXY", value);
        const ProviderClientChoice choice = chooseProviderClient();
        ASSERT_FALSE(choice.parseError);
        const HTTPResult result = choice.client().send(tokenPost(url("/oauth/token")));
        EXPECT_TRUE(result.err);
        EXPECT_EQ(result.value.status, 0);
    }
    EXPECT_TRUE(provider().requests().empty());
}

// A server that completes TCP connects and then says nothing, so that a TLS
// handshake with it never ends.
class SilentServer {
  public:
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

TEST(ClientLimits, BoundTheHandshakeApartFromTheConnect) {
    SilentServer server;
    const auto client = makePooledClient({30s, 300ms});
    const auto started = std::chrono::steady_clock::now();
    const HTTPResult result =
        client->send(get("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.err);
    EXPECT_NE(result.err.text().find("handshake"), std::string::npos) << result.err.text();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace torvexauth::test
