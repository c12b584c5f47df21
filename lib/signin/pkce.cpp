#include "torvexauth/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/env.h"
#include "http/form.h"
#include "signin/browser.h"
#include "signin/cb_server.h"
#include "signin/device.h"
#include "signin/exchange.h"
#include "signin/pkce_flow.h"
#include "signin/status_line.h"

namespace torvexauth {

std::string base64URLEncode(std::string_view input) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((input.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto octet = [&](std::size_t at) { return static_cast<unsigned char>(input[at]); };
    for (; i + 3 <= input.size(); i += 3) {
        const unsigned v = (octet(i) << 16) | (octet(i + 1) << 8) | octet(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two octets left: two or three characters, and no "=" padding.
    if (const std::size_t rest = input.size() - i; rest > 0) {
        const unsigned v = (octet(i) << 16) | (rest == 2 ? octet(i + 1) << 8 : 0u);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string authorizationURL(std::string_view codeChallenge, std::string_view audience) {
    return internal::authorizationURL(codeChallenge, audience, internal::systemRuntime().settings);
}

Result<PKCEResponse> RunPKCE(std::string_view audience) {
    return internal::runPKCE(audience, internal::systemRuntime());
}

}  // namespace torvexauth

namespace torvexauth::internal {

std::string authorizationURL(std::string_view codeChallenge, std::string_view audience,
                             const Settings& settings) {
    const std::string scope =
        "email openid profile user_metadata " + settings.scopeAPIIdentifier + " offline_access";
    const std::string query = formEncode({
        {"audience", std::string(audience)},
        {"client_id", settings.clientID},
        {"code_challenge", base64URLEncode(codeChallenge)},
        {"code_challenge_method", "S256"},
        {"redirect_uri", std::string(RedirectURI)},
        {"response_type", "code"},
        {"scope", scope},
    });
    return settings.providerBaseURL + "/authorize?" + query;
}

std::string makeCodeVerifier() {
    std::array<unsigned char, 32> octets{};
    if (RAND_priv_bytes(octets.data(), static_cast<int>(octets.size())) != 1) return {};
    const std::string verifier =
        base64URLEncode({reinterpret_cast<const char*>(octets.data()), octets.size()});
    OPENSSL_cleanse(octets.data(), octets.size());
    return verifier;
}

std::string challengeDigest(std::string_view codeVerifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(codeVerifier.data(), codeVerifier.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1) {
        return {};
    }
    return {reinterpret_cast<const char*>(digest.data()), length};
}

std::string browserHeadline(std::string_view shownName, bool colour) {
    std::string text = "\nYour [" + std::string(shownName) + "] browser should now be opening:";
    if (colour) text = "\x1b[33m" + text + "\x1b[0m";
    return text + "\n";
}

bool colourOnStandardOutput() {
    return colourWanted() && ::isatty(STDOUT_FILENO) == 1;
}

namespace {

Result<PKCEResponse> failedSignIn(std::string description) {
    PKCEResponse record;
    record.Error = "unknown error";
    record.ErrorDescription = description;
    return {std::move(record), Error(authorizationError, std::move(description))};
}

// The value that the callback handler handed over is always a PKCEResponse;
// an empty one means the server never got as far as a request.
Result<PKCEResponse> signInResult(CallbackResult&& handed) {
    if (const auto* record = std::any_cast<PKCEResponse>(&handed.Interface)) {
        return {*record, std::move(handed.Error)};
    }
    return failedSignIn(handed.Error ? handed.Error.text()
                                     : std::string("The sign-in callback server stopped"));
}

}  // namespace

Result<PKCEResponse> runPKCE(std::string_view audience, const Runtime& runtime) {
    const std::string verifier = makeCodeVerifier();
    const std::string url = authorizationURL(challengeDigest(verifier), audience, runtime.settings);

    const std::optional<BrowserChoice> browser = chooseBrowser(std::getenv("TORVEX_BROWSER"));
    if (!browser) return deviceAuth(audience, runtime);
    if (verifier.empty()) return failedSignIn("Unable to make a PKCE code verifier");

    // The server listens before the browser starts, so that however fast the
    // provider redirects, the redirect finds it; and when the port cannot be
    // had, no browser is sent towards whatever holds it.
    std::optional<StatusLine> waiting;
    auto launchAndPrompt = [&] {
        launchDetached(browser->program, url);
        std::fputs(browserHeadline(browser->shownName, colourOnStandardOutput()).c_str(), stdout);
        std::fputs((url + "\n\n").c_str(), stdout);
        std::fflush(stdout);
        waiting.emplace();
    };
    CallbackResult handed =
        startCallbackServer(std::string(CallbackPort), std::string(CallbackPath),
                            callbackHandler(verifier, runtime), launchAndPrompt);
    waiting.reset();
    return signInResult(std::move(handed));
}

}  // namespace torvexauth::internal
