// The code exchange against the stand-in provider over HTTPS, on its own and
// behind the callback handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <string>

#include "callback_harness.h"
#include "child_process.h"
#include "http/provider_requests.h"
#include "provider_fixture.h"
#include "signin/exchange.h"
#include "signin/pkce_flow.h"
#include "signin/redirect_handler.h"
#include "torvexauth/pkce.h"

namespace torvexauth::test {
namespace {

using standin::CannedAnswer;

// The fixed description that the exchange records when the answer is not a successful 200; the
// cases compare it verbatim.
const std::string kUnparseable =
    "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later.";

// Builds an expected record field by field; ExpiresIn keeps the value a default-constructed
// PKCEResponse gives it.
PKCEResponse answer(std::string access, std::string id, std::string scope, std::string type,
                    std::string refresh, std::string error, std::string description) {
    PKCEResponse r;
    r.AccessToken = std::move(access);
    r.IDToken = std::move(id);
    r.Scope = std::move(scope);
    r.TokenType = std::move(type);
    r.RefreshToken = std::move(refresh);
    r.Error = std::move(error);
    r.ErrorDescription = std::move(description);
    return r;
}

class Exchange : public ProviderTest {
  protected:
    // Signs in at the provider as a browser would and returns the code that
    // the redirect carries.
    std::string codeFor(const std::string& verifier) {
        httplib::Client browser(provider().baseURL());
        browser.set_ca_cert_path(provider().caFile().c_str());
        // Without this, an escape already in the URL would be encoded a second time, and %3A would
        // become %253A.
        browser.set_url_encode(false);  // the URL is encoded already
        const std::string url =
            internal::authorizationURL(challengeDigest(verifier), ApiAudience, settings());
        // The client is bound to the base URL, so only the path and query after it are requested.
        auto answer = browser.Get(url.substr(provider().baseURL().size()));
        // Any answer other than a 302 redirect gives an empty code, which the callers assert
        // against.
        if (!answer || answer->status != 302) return {};
        const std::string location = answer->get_header_value("Location");
        const auto at = location.find("code=");
        // 5 is the length of "code="; the code is the whole rest of the Location header.
        return at == std::string::npos ? std::string() : location.substr(at + 5);
    }
};

// A full round trip with a real code, followed by checks on the single token request: a JSON
// content type, a connection not forced closed, and a body that matches the fixed text.
TEST_F(Exchange, TradesACodeForTokens) {
    const std::string verifier = makeCodeVerifier();
    const std::string code = codeFor(verifier);
    ASSERT_FALSE(code.empty());
    Result<PKCEResponse> result = getToken(code, verifier, runtime());
    ASSERT_FALSE(result.err) << result.err.text();
    EXPECT_FALSE(result.value.AccessToken.empty());
    EXPECT_FALSE(result.value.IDToken.empty());
    EXPECT_FALSE(result.value.RefreshToken.empty());
    EXPECT_GT(result.value.ExpiresIn, 0);

    const auto sent = provider().requestsTo("/oauth/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_NE(sent[0].header("Connection"), "close");
    // The body is compared byte for byte, so its line breaks, indentation and uneven spacing after
    // the colons are all part of what the provider receives.
    EXPECT_EQ(sent[0].body, "{\n    \"grant_type\":\"authorization_code\",\n    \"client_id\": \"" +
                                std::string(ClientID) + "\",\n    \"code_verifier\": \"" +
                                verifier + "\",\n    \"code\": \"" + code +
                                "\",\n    \"redirect_uri\": "
                                "\"http://localhost:9092/oauth/callback\"\n  }");
}

// Any error member makes the result an error, even with status 200 and tokens present. A status
// other than 200 always gives "unknown error" and the fixed description while keeping the fields
// that decoded. A 200 that is not JSON gives an empty record and no error. A fractional expires_in
// is accepted.
TEST_F(Exchange, ProviderAnswersAreJudgedErrorFirst) {
    const struct {
        const char* name;
        CannedAnswer answer;
        PKCEResponse expected;
        // Success is marked by a pointer to an empty literal; the last check in the loop derives
        // the expected error state from its first character.
        const char* errorText;  // empty: success
    } cases[] = {
        {"400 invalid_grant", CannedAnswer::jsonError(400, "invalid_grant", "Code reused"),
         answer("", "", "", "", "", "invalid_grant", "Code reused"),
         "authorization error: invalid_grant"},
        {"200 with error and tokens",
         CannedAnswer::respond(200, R"({"access_token":"at","id_token":"it","error":"odd",)"
                                    R"("error_description":"Odd answer"})"),
         answer("at", "it", "", "", "", "odd", "Odd answer"), "authorization error: odd"},
        {"502 HTML", CannedAnswer::respond(502, "<html>Bad gateway</html>", "text/html"),
         answer("", "", "", "", "", "unknown error", kUnparseable),
         "authorization error: unknown error"},
        {"non-200 keeps what decoded",
         CannedAnswer::respond(503, R"({"access_token":"at","error_description":"busy"})"),
         answer("at", "", "", "", "", "unknown error", kUnparseable),
         "authorization error: unknown error"},
        {"200 not JSON", CannedAnswer::respond(200, "tokens!", "text/plain"), {}, ""},
        {"fractional expires_in",
         CannedAnswer::respond(200, R"({"access_token":"at","expires_in":86399.5,)"
                                    R"("id_token":"it","refresh_token":"rt","scope":"s",)"
                                    R"("token_type":"Bearer"})"),
         answer("at", "it", "s", "Bearer", "rt", "", ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the scripted answer for the token path before the exchange runs.
        provider().script("/oauth/token", c.answer);
        Result<PKCEResponse> result = getToken("code", "verifier", runtime());
        EXPECT_EQ(result.value, c.expected);
        EXPECT_EQ(result.err.text(), c.errorText);
        EXPECT_EQ(static_cast<bool>(result.err), *c.errorText != '\0');
    }
}

// The code must travel as the value of a JSON string. Its quotes, backslash, line break and
// control octet are escaped, so the body still parses into exactly five members and the text
// inside the code cannot add a second grant_type.
TEST_F(Exchange, CodeIsSentAsTheContentOfAJsonString) {
    for (const std::string& code : {std::string(""), std::string(R"(a"b\c","grant_type":"x)"),
                                    std::string("line\nbreak\x01")}) {
        SCOPED_TRACE(code);
        // Clearing the requests keeps earlier iterations out of the count of one request.
        provider().clearRequests();
        Result<PKCEResponse> result = getToken(code, "verifier", runtime());
        // The provider refuses a code it never issued, like any other error.
        EXPECT_TRUE(result.err);
        EXPECT_FALSE(result.value.Error.empty());
        // The error text is the fixed prefix followed by whatever Error the record holds.
        EXPECT_EQ(result.err.text(), "authorization error: " + result.value.Error);

        const auto sent = provider().requestsTo("/oauth/token");
        ASSERT_EQ(sent.size(), 1u);
        const auto body = nlohmann::json::parse(sent[0].body);
        // The five members are grant_type, client_id, code_verifier, code and redirect_uri, as in
        // the body of the round-trip test.
        EXPECT_EQ(body.size(), 5u);
        EXPECT_EQ(body.at("code"), code);
        EXPECT_EQ(body.at("grant_type"), "authorization_code");
    }
}

// A connection closed without an answer is recorded as "unknown error", with a description that
// starts with the fixed prefix and goes on to some detail from the transport.
TEST_F(Exchange, NoAnswerIsASendingFailure) {
    provider().script("/oauth/token", CannedAnswer::closeConnection());
    Result<PKCEResponse> result = getToken("code", "verifier", runtime());
    EXPECT_EQ(result.err.text(), "authorization error: unknown error");
    EXPECT_EQ(result.value.Error, "unknown error");
    const std::string prefix = "Unable to perform POST request to Auth0. Error: ";
    EXPECT_EQ(result.value.ErrorDescription.substr(0, prefix.size()), prefix);
    EXPECT_GT(result.value.ErrorDescription.size(), prefix.size());
}

// The start of the message this proxy value produces; the parser's own detail follows it.
const std::string kProxyParseFailure =
    "Unable to parse TORVEX_AUTH0_HTTP_PROXY=1.2.3.4:3128, Error: ";

// The exchange itself returns the end of the process; it does not end it.
TEST_F(Exchange, UnparsableProxyReturnsTheEndOfTheProcessBeforeSending) {
    ScopedEnv proxy("TORVEX_AUTH0_HTTP_PROXY", "1.2.3.4:3128");
    const Result<PKCEResponse> result = getToken("code", "verifier", runtime());
    // The error carries an exit status and an output stream instead of ending the process, so the
    // test can inspect it.
    ASSERT_TRUE(result.err.endsProcess()) << result.err.text();
    EXPECT_EQ(result.err.exitStatus(), 1);
    EXPECT_EQ(result.err.stream(), Stream::standardOutput);
    const std::string& text = result.err.text();
    EXPECT_EQ(text.substr(0, kProxyParseFailure.size()), kProxyParseFailure);
    EXPECT_TRUE(text.ends_with("\n"));
    // The message has exactly one newline, at its end, so the parser's detail stays on one line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
}

// The whole browser flow in a process of its own: the redirect's exchange
// meets the bad proxy value on the callback server's thread; the browser's
// connection is closed without an answer, and the process ends from the
// thread that called RunPKCE, with the exchange's message and status 1.
TEST_F(Exchange, UnparsableProxyEndsTheBrowserFlowOnTheCallingThread) {
    ScopedEnv proxy("TORVEX_AUTH0_HTTP_PROXY", "1.2.3.4:3128");
    // A browser that does not exist makes the launch fail silently, so the flow goes on to wait
    // for the redirect.
    ScopedEnv browser("TORVEX_BROWSER", "torvex-no-such-browser");
    // The child is a separate process, so the exit() it reaches does not end the test runner.
    ChildProcess child([](ChildLink&) {
        // Runs on the thread that calls exit(); only the process's first
        // thread has its thread id equal to the process id.
        std::atexit([] { std::fputs(::gettid() == ::getpid() ? "[main]" : "[other]", stdout); });
        (void)RunPKCE("https://api.torvex.test");
        return 0;  // RunPKCE returned: the failure went unnoticed
    });
    // Waits until the child's callback server accepts connections, before the redirect is sent.
    ASSERT_TRUE(waitForCallbackServer());
    const auto answer = loopbackClient().Get("/oauth/callback?code=abc");
    // The connection is closed without an answer, so the result is empty. gtest only evaluates the
    // streamed message when the check fails, which means answer->status is read only when an
    // answer exists.
    EXPECT_FALSE(answer) << "the browser got an answer: " << answer->status;

    // The wait is bounded at 60 seconds.
    const auto exit = child.waitAtMost(std::chrono::seconds(60));
    ASSERT_TRUE(exit.exited) << exit.output;
    EXPECT_EQ(exit.code, 1);
    // The search includes the leading newline, so the message must start a line of its own.
    const std::size_t message = exit.output.rfind("\n" + kProxyParseFailure);
    ASSERT_NE(message, std::string::npos) << exit.output;
    // The atexit handler runs last, so "[main]" must end the output; that shows exit() was called
    // on the process's first thread.
    EXPECT_TRUE(exit.output.ends_with("\n[main]")) << exit.output;
    EXPECT_TRUE(provider().requestsTo("/oauth/token").empty());
}

// The handler of the redirect, with the exchange against the provider.
TEST_F(Exchange, HandlerServesThePageOfTheOutcome) {
    TempDir empty;
    // The box is rooted at a folder that does not exist, so each lookup in it fails.
    const PageBox missing(empty / "no-such-folder");
    const std::string complete = templates().lookup("sso_complete.html").value;
    const std::string failed = templates().lookup("sso_failed.html").value;
    ASSERT_FALSE(complete.empty());
    ASSERT_FALSE(failed.empty());

    const std::string verifier = makeCodeVerifier();
    const struct {
        const char* name;
        const PageBox* pages;
        bool validCode;  // else no parameters at all
        std::string body;
        const char* type;
    } cases[] = {
        {"success", &templates(), true, complete, "text/html; charset=utf-8"},
        {"no parameters: empty code refused", &templates(), false, failed,
         "text/html; charset=utf-8"},
        {"success, pages folder missing", &missing, true, "", "text/plain; charset=utf-8"},
        {"failure, pages folder missing", &missing, false, "", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearRequests();
        // A new code is fetched in each valid iteration, before the callback server for that case
        // starts.
        const std::string target =
            c.validCode ? "/oauth/callback?code=" + codeFor(verifier) : "/oauth/callback";
        // Serves the next redirect with the handler; result() then returns what the handler
        // recorded.
        CallbackServerRun run(callbackHandler(verifier, runtime(), *c.pages));
        auto answer = loopbackClient().Get(target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(answer->get_header_value("Content-Type"), c.type);

        CallbackResult result = run.result();
        // Interface holds the record in a std::any; any_cast throws std::bad_any_cast if the
        // handler stored another type.
        const auto record = std::any_cast<PKCEResponse>(result.Interface);
        EXPECT_EQ(static_cast<bool>(result.Error), !c.validCode);
        EXPECT_EQ(record.AccessToken.empty(), !c.validCode);
        const auto sent = provider().requestsTo("/oauth/token");
        // Even with no parameters, the handler sends an exchange, with an empty code, and the
        // provider refuses it.
        ASSERT_EQ(sent.size(), 1u) << "one exchange per redirect";
        if (!c.validCode) {
            EXPECT_EQ(nlohmann::json::parse(sent[0].body).at("code"), "");
        }
    }
}

}  // namespace
}  // namespace torvexauth::test
