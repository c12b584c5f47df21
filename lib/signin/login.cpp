#include "torvexauth/login.h"

#include <cstdio>
#include <cstdlib>

#include "core/process_end.h"
#include "core/time_text.h"
#include "signin/login.h"
#include "signin/pkce_flow.h"
#include "store/credentials_file.h"
#include "verify/id_token.h"

namespace torvexauth {

namespace internal {

TorvexTokenFormat newCredentials(const PKCEResponse& response, const IDToken& claims,
                                 std::string updated) {
    TorvexTokenFormat record;
    record.Updated = std::move(updated);
    record.Alias = "First Torvex api";
    record.Email = claims.Email;
    record.RefreshToken = response.RefreshToken;
    record.Token_hash = response.AccessToken;
    record.Scheme = "Bearer";
    record.Token = claims;
    record.Pkce = response;
    return record;
}

Result<TorvexTokenFormat> loginSSO(const Runtime& runtime) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): env written only at start-up, before threads
    return loginWith(chooseBrowser(std::getenv("TORVEX_BROWSER")), runtime);
}

Result<TorvexTokenFormat> loginWith(const std::optional<BrowserChoice>& browser,
                                    const Runtime& runtime) {
    auto [response, signInErr] = runPKCEWith(runtime.settings.apiAudience, browser, runtime);
    if (signInErr.endsProcess()) return {{}, std::move(signInErr)};
    if (signInErr) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fputs(
            "Attempt to run the OAuth2 PKCE workflow with a local callback HTTP server failed.\n",
            stdout);
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fflush(stdout);
        // The description says more to a caller than the kind's words would.
        return {{}, Error::plain(response.ErrorDescription)};
    }
    auto [claims, verifyErr] = parseIDToken(response.IDToken, runtime);
    if (verifyErr) return {{}, verifyErr};

    // Stamped after the verification, which may have waited for the clock.
    TorvexTokenFormat record = newCredentials(response, claims, formatRfc3339Local(runtime.now()));
    // The sign-in itself succeeded: the record goes back beside a failed
    // write, so the caller can tell the user why the next command will ask
    // again (and could still use the tokens for this run).
    Error writeErr = storeCredentials(record).error;
    return {std::move(record), std::move(writeErr)};
}

}  // namespace internal

Result<TorvexTokenFormat> LoginSSO() {
    return internal::orEndProcess(internal::loginSSO(internal::systemRuntime()));
}

}  // namespace torvexauth
