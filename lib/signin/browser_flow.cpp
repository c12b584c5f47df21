#include "signin/browser_flow.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "core/env.h"
#include "http/provider_requests.h"
#include "signin/callback_server.h"
#include "signin/pkce_flow.h"
#include "signin/redirect_handler.h"
#include "signin/status_line.h"

namespace torvexauth::internal {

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
    record.Error = std::string(kUnknownError);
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

Result<PKCEResponse> browserFlow(const BrowserChoice& browser, std::string_view audience,
                                 const Runtime& runtime) {
    const std::string verifier = makeCodeVerifier();
    if (verifier.empty()) return failedSignIn("Unable to make a PKCE code verifier");
    const std::string url = authorizationURL(challengeDigest(verifier), audience, runtime.settings);

    // The server listens before the browser starts, so that however fast the
    // provider redirects, the redirect finds it; and when the port cannot be
    // had, no browser is sent towards whatever holds it.
    std::optional<StatusLine> waiting;
    auto launchAndPrompt = [&] {
        launchDetached(browser.program, url);
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fputs(browserHeadline(browser.shownName, colourOnStandardOutput()).c_str(), stdout);
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fputs((url + "\n\n").c_str(), stdout);
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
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
