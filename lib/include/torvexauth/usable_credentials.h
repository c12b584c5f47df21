// For programs that embed the library: one call that makes the stored
// credentials usable (use them, refresh them, or sign in) and reports how it
// went instead of ending the process. The driver uses the operations of the
// other headers, which end the process where they document it.
#pragma once

#include <string>

#include "torvexauth/store.h"

namespace torvexauth {

// How to sign in when the stored credentials cannot be used.
enum class SignInFlow {
    fromEnvironment,  // as TORVEX_BROWSER says, like RunPKCE
    browser,          // the desktop's default browser
    device,           // the device flow
};

struct CredentialsOutcome {
    enum class Kind {
        used,       // the stored credentials were fresh enough
        refreshed,  // refreshed with the stored refresh token and written back
        signedIn,   // signed in anew; `message` tells a failed write
        failed,     // nothing usable: `message` says why
    };
    Kind kind = Kind::failed;
    // The credentials now usable; for signedIn also when they could not be
    // written.
    TorvexTokenFormat credentials;
    // Why it failed or what went wrong beside success; empty otherwise.
    // Texts printed along the way (prompts, reachability reports, logged
    // refresh failures) are printed here too; the message with which the
    // driver would have ended the process is not printed, only returned.
    std::string message;
    // The exit status the driver's bare command would have ended with.
    int exitStatus = 0;
};

// What the driver's bare command does (RefreshSSO, then LoginSSO on the
// chosen flow), without ending the process. Uses the compiled-in settings.
CredentialsOutcome EnsureUsableCredentials(SignInFlow flow = SignInFlow::fromEnvironment);

}  // namespace torvexauth
