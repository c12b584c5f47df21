// The driver runs before every command of the product's tools and makes sure
// the credentials file holds usable tokens: refreshed when they are old
// enough, or written anew by an interactive sign-in when they cannot be used.
// With arguments it runs one of its commands instead (see run_command_line.h).
#include <torvexauth/dotenv.h>
#include <torvexauth/login.h>
#include <torvexauth/token.h>

#include <cstdio>

#include "run_command_line.h"

int main(int argc, char** argv) {
    if (argc > 1) return torvexauth::driver::runCommandLine(argc, argv);

    torvexauth::loadDotEnv();
    // The refresh's error says whether the stored credentials stand; it has
    // logged its reason already. A failed sign-in tells the user what went
    // wrong itself, but a sign-in whose credentials could not be written
    // would go unseen, and the next command would ask again: that one is
    // told here.
    if (torvexauth::RefreshSSO().err) {
        const auto [record, err] = torvexauth::LoginSSO();
        if (err && record.Token) {
            // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
            std::fprintf(stderr, "The sign-in succeeded, but its credentials were not stored: %s\n",
                         err.text().c_str());
        }
    }
    return 0;
}
