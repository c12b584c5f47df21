// "torvexauth login": an interactive sign-in whatever the stored tokens are.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "core/terminal_text.h"
#include "torvexauth/dotenv.h"
#include "torvexauth/login.h"
#include "torvexauth/reachability.h"

namespace torvexauth::driver {

int runLogin(const std::optional<std::string>& browser) {
    loadDotEnv();
    // After ".env": the option chooses for this run, over every other source.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread, before any other starts
    if (browser) ::setenv("TORVEX_BROWSER", browser->c_str(), 1);
    // As before every sign-in of the bare command: a filtering network is
    // named instead of ending in a failed sign-in.
    CheckDomains();

    const Result<TorvexTokenFormat> signedIn = LoginSSO();
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fflush(stdout);
    if (signedIn.err) {
        const std::string why = internal::terminalSafe(signedIn.err.text());
        // Verified claims mean the sign-in itself went through.
        if (signedIn.value.Token) {
            // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
            std::fprintf(stderr, "The sign-in succeeded, but its credentials were not stored: %s\n",
                         why.c_str());
        } else {
            // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
            std::fprintf(stderr, "torvexauth: the sign-in failed%s%s\n", why.empty() ? "" : ": ",
                         why.c_str());
        }
        return 1;
    }
    const std::string email = internal::terminalSafe(signedIn.value.GetEmail());
    const std::string user = internal::terminalSafe(signedIn.value.GetUser());
    std::string who = user.empty() ? email : email.empty() ? user : user + " <" + email + ">";
    std::printf("Signed in%s%s.\n", who.empty() ? "" : " as ", who.c_str());
    return 0;
}

}  // namespace torvexauth::driver
