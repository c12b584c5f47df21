#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/http.h"
#include "http/proxy.h"
#include "test_env.h"

namespace torvexauth::test {
namespace {

TEST(MaskProxyPassword, HidesThePasswordEvenInTextThatIsNoURL) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"http://user:pw@proxy:3128", "http://user:xxxxx@proxy:3128"},
        {"http://user:pw@[::1", "http://user:xxxxx@[::1"},
        {"socks5://u:p@ss/w:rd@host:1080/x", "socks5://u:xxxxx@host:1080/x"},
        {"user:secret@proxy:8080", "user:xxxxx@proxy:8080"},
        {"//user:secret@proxy", "//user:xxxxx@proxy"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://user:@proxy", "http://user:@proxy"},
        {"10.0.0.1:3128", "10.0.0.1:3128"},
        {"", ""},
        // A "://" inside the password is no scheme separator.
        {"user:pa://ss@proxy:8080", "user:xxxxx@proxy:8080"},
        {"http://user:pa://ss@proxy", "http://user:xxxxx@proxy"},
        {"//user:pa://ss@proxy", "//user:xxxxx@proxy"},
        {"user:p@ss://x@[::1", "user:xxxxx@[::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(maskProxyPassword(c.in), c.out);
    }
}

TEST(ParseProxyURL, FollowsRfc3986) {
    struct Case {
        std::string in;
        bool parses;
        std::string scheme, host, port, userInfo;
    };
    const Case cases[] = {
        {"http://proxy.example:8080", true, "http", "proxy.example", "8080", ""},
        {"socks5://u:p%40ss@10.1.2.3:1080", true, "socks5", "10.1.2.3", "1080", "u:p%40ss"},
        {"https://[::1]:3129", true, "https", "::1", "3129", ""},
        // A host and port without a scheme: the host becomes the scheme...
        {"proxy.example:8080", true, "proxy.example", "", "", ""},
        // ...unless it begins with a digit, which no scheme may.
        {"10.0.0.1:3128", false, "", "", "", ""},
        {"http://user:pw@[::1", false, "", "", "", ""},
        {"http://pro xy:1", false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const auto parsed = parseProxyURL(c.in);
        ASSERT_EQ(!parsed.err, c.parses) << parsed.err.text();
        if (!c.parses) {
            EXPECT_NE(parsed.err.text().find("RFC 3986"), std::string::npos);
            continue;
        }
        EXPECT_EQ(parsed.value.scheme, c.scheme);
        EXPECT_EQ(parsed.value.host, c.host);
        EXPECT_EQ(parsed.value.port, c.port);
        EXPECT_EQ(parsed.value.userInfo, c.userInfo);
    }
}

TEST(ProxyTarget, AcceptsOnlyProxySchemesAndDecodesCredentials) {
    struct Case {
        std::string in;
        std::string address;  // empty: no usable proxy
        std::string user, password;
    };
    const Case cases[] = {
        {"http://proxy:3128", "http://proxy:3128", "", ""},
        {"HTTPS://proxy", "https://proxy", "", ""},
        {"socks5://u:p%40ss@[::1]:1080", "socks5://[::1]:1080", "u", "p@ss"},
        {"socks5h://host:1080/ignored?x", "socks5h://host:1080", "", ""},
        {"proxy.example:8080", "", "", ""},
        {"ftp://proxy:21", "", "", ""},
        {"socks4://proxy:1080", "", "", ""},
        {"/just/a/path", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const auto parsed = parseProxyURL(c.in);
        ASSERT_FALSE(parsed.err);
        const auto target = proxyTarget(parsed.value);
        EXPECT_EQ(target.err ? "" : target.value.address, c.address);
        EXPECT_EQ(target.value.user, c.user);
        EXPECT_EQ(target.value.password, c.password);
    }
}

TEST(NoProxy, MatchesNamesSubdomainsAddressesBlocksAndPorts) {
    struct Case {
        std::string list, host, port;
        bool direct;
    };
    const Case cases[] = {
        {"", "example.com", "443", false},
        {"*", "example.com", "443", true},
        {"example.com", "example.com", "443", true},
        {"example.com", "api.example.com", "443", true},
        {"example.com", "badexample.com", "443", false},
        {".example.com", "example.com", "443", false},
        {".example.com", "api.example.com", "443", true},
        {"*.example.com", "api.example.com", "443", true},
        {" other.org , EXAMPLE.com ", "example.com", "443", true},
        {"example.com:8443", "example.com", "443", false},
        {"example.com:443", "example.com", "443", true},
        {"10.0.0.0/8", "10.20.30.40", "443", true},
        {"10.0.0.0/8", "11.0.0.1", "443", false},
        {"10.0.0.0/8", "example.com", "443", false},
        {"127.0.0.1", "127.0.0.1", "80", true},
        {"127.0.0.1", "localhost", "80", false},
        {"::1", "::1", "80", true},
        {"[::1]:80", "::1", "80", true},
        {"fd00::/8", "fd12::1", "80", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list + " / " + c.host + ":" + c.port);
        EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.direct);
    }
}

// The standard variables: each case sets some, then asks for the proxy of a
// target URL.
TEST(ProxyFromEnvironment, ReadsTheStandardVariablesInTheirUsualMeaning) {
    struct Case {
        const char* name;
        std::optional<std::string> httpsUpper, httpsLower, httpUpper, noProxyUpper, noProxyLower;
        std::string target;
        std::string address;  // empty: direct
    };
    const Case cases[] = {
        {"nothing set", {}, {}, {}, {}, {}, "https://p.test/", ""},
        {"https target", "http://a:1", {}, "http://b:2", {}, {}, "https://p.test/", "http://a:1"},
        {"http target", "http://a:1", {}, "http://b:2", {}, {}, "http://p.test/", "http://b:2"},
        {"upper before lower",
         "http://a:1",
         "http://c:3",
         {},
         {},
         {},
         "https://p.test/",
         "http://a:1"},
        {"lower alone", {}, "http://c:3", {}, {}, {}, "https://p.test/", "http://c:3"},
        {"empty upper", "", "http://c:3", {}, {}, {}, "https://p.test/", "http://c:3"},
        {"no scheme",
         "proxy.example:8080",
         {},
         {},
         {},
         {},
         "https://p.test/",
         "http://proxy.example:8080"},
        {"address without scheme",
         "10.0.0.1:3128",
         {},
         {},
         {},
         {},
         "https://p.test/",
         "http://10.0.0.1:3128"},
        {"socks", "socks5://s:1080", {}, {}, {}, {}, "https://p.test/", "socks5://s:1080"},
        {"no_proxy match", "http://a:1", {}, {}, "p.test", {}, "https://p.test/x", ""},
        {"no_proxy default port", "http://a:1", {}, {}, "p.test:443", {}, "https://p.test/", ""},
        {"no_proxy other host",
         "http://a:1",
         {},
         {},
         "q.test",
         {},
         "https://p.test/",
         "http://a:1"},
        {"NO_PROXY before no_proxy",
         "http://a:1",
         {},
         {},
         "q.test",
         "p.test",
         "https://p.test/",
         "http://a:1"},
        {"no_proxy alone", "http://a:1", {}, {}, {}, "p.test", "https://p.test/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv e1("HTTPS_PROXY", c.httpsUpper), e2("https_proxy", c.httpsLower),
            e3("HTTP_PROXY", c.httpUpper), e4("http_proxy", std::nullopt),
            e5("NO_PROXY", c.noProxyUpper), e6("no_proxy", c.noProxyLower);
        const auto proxy = proxyFromEnvironment(c.target);
        ASSERT_FALSE(proxy.err) << proxy.err.text();
        EXPECT_EQ(proxy.value ? proxy.value->address : "", c.address);
    }
}

TEST(ProxyFromEnvironment, NamesAnUnusableProxyWithoutItsPassword) {
    ScopedEnv proxy("HTTPS_PROXY", "ftp://user:hunter2@proxy:21");
    ScopedEnv noProxy("NO_PROXY", std::nullopt);
    const auto resolved = proxyFromEnvironment("https://p.test/");
    ASSERT_TRUE(resolved.err);
    EXPECT_EQ(resolved.err.text().find("hunter2"), std::string::npos);
}

// A standard proxy variable that does not parse is named in the error with
// its password masked, whatever the password holds.
TEST(ProxyFromEnvironment, NamesAProxyThatDoesNotParseWithoutItsPassword) {
    struct Case {
        std::string value, shown;
    };
    const Case cases[] = {
        {"http://user:hunter2@[::1", "http://user:xxxxx@[::1"},
        {"user:hun://ter2@[::1", "user:xxxxx@[::1"},
    };
    ScopedEnv noProxy("NO_PROXY", std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv proxy("HTTPS_PROXY", c.value);
        const auto resolved = proxyFromEnvironment("https://p.test/");
        ASSERT_TRUE(resolved.err);
        const std::string start = "invalid proxy address " + c.shown + ": ";
        EXPECT_EQ(resolved.err.text().substr(0, start.size()), start);
        EXPECT_EQ(resolved.err.text().find("ter2"), std::string::npos);
    }
}

TEST(ChooseProviderClient, ParsesTheVariableAnewAndMasksItsPassword) {
    struct Case {
        std::optional<std::string> value;
        bool proxied, parseError;
        std::string masked;
    };
    const Case cases[] = {
        {std::nullopt, false, false, ""},
        {"", false, false, ""},
        {"http://u:hunter2@127.0.0.1:3128", true, false, "http://u:xxxxx@127.0.0.1:3128"},
        {"proxy.example:8080", true, false, "proxy.example:8080"},
        {"10.0.0.1:3128", false, true, "10.0.0.1:3128"},
        {"http://u:hunter2@[::1", false, true, "http://u:xxxxx@[::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnv env("TORVEX_AUTH0_HTTP_PROXY", c.value);
        const ProviderClientChoice choice = chooseProviderClient();
        EXPECT_EQ(choice.proxied != nullptr, c.proxied);
        EXPECT_EQ(static_cast<bool>(choice.parseError), c.parseError);
        EXPECT_EQ(choice.maskedValue, c.masked);
        EXPECT_EQ(choice.parseError.text().find("hunter2"), std::string::npos);
        EXPECT_EQ(&choice.client() == &defaultClient(), !c.proxied);
    }
}

}  // namespace
}  // namespace torvexauth::test
