/*
 * Yields credentials ready for use. It tries refreshSSO first and reports whether the stored
 * record was used as is or refreshed. If that fails without ending the process, it runs a sign-in
 * on the chosen flow. Errors come back inside a CredentialsOutcome, as a message and an exit
 * status, instead of being returned as an Error.
 */
#include "signin/usable_credentials.h"

#include <cstdlib>
#include <optional>

#include "refresh/refresh.h"
#include "signin/browser.h"
#include "signin/login.h"

namespace torvexauth {

namespace internal {

namespace {

// browser forces chooseBrowser("default"), device returns none so the device flow runs, and
// fromEnvironment defers to TORVEX_BROWSER.
std::optional<BrowserChoice> browserFor(SignInFlow flow) {
    switch (flow) {
        case SignInFlow::browser:
            return chooseBrowser("default");
        case SignInFlow::device:
            return std::nullopt;
        case SignInFlow::fromEnvironment:
            break;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): env written only at start-up, before threads
    return chooseBrowser(std::getenv("TORVEX_BROWSER"));
}

CredentialsOutcome failed(const Error& err) {
    CredentialsOutcome outcome;
    outcome.kind = CredentialsOutcome::Kind::failed;
    outcome.message = err.text();
    // An exit status of 0 marks a failure that does not call for ending the process.
    outcome.exitStatus = err.endsProcess() ? err.exitStatus() : 0;
    return outcome;
}

}  // namespace

CredentialsOutcome ensureUsableCredentials(SignInFlow flow, const Runtime& runtime) {
    bool refreshed = false;
    Result<TorvexTokenFormat> stored = refreshSSO(runtime, &refreshed);
    if (!stored.err) {
        CredentialsOutcome outcome;
        outcome.kind =
            refreshed ? CredentialsOutcome::Kind::refreshed : CredentialsOutcome::Kind::used;
        outcome.credentials = std::move(stored.value);
        return outcome;
    }
    // Where the driver would end before any sign-in, so does this call.
    if (stored.err.endsProcess()) return failed(stored.err);

    Result<TorvexTokenFormat> signedIn = loginWith(browserFor(flow), runtime);
    // Verified claims mean the sign-in itself went through.
    if (signedIn.err && !signedIn.value.Token) return failed(signedIn.err);
    // A sign-in that succeeded but carries a later error, such as a failed credentials write,
    // still counts as signedIn, with that error's text as the message.
    CredentialsOutcome outcome;
    outcome.kind = CredentialsOutcome::Kind::signedIn;
    outcome.credentials = std::move(signedIn.value);
    outcome.message = signedIn.err.text();
    return outcome;
}

}  // namespace internal

// The result is returned as it stands, without the orEndProcess step that LoginSSO applies.
CredentialsOutcome EnsureUsableCredentials(SignInFlow flow) {
    return internal::ensureUsableCredentials(flow, internal::systemRuntime());
}

}  // namespace torvexauth
