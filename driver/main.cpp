// The driver runs before every command of the product's tools and makes sure
// the credentials file holds usable tokens: refreshed when they are old
// enough, or written anew by an interactive sign-in when they cannot be used.
#include <torvexauth/dotenv.h>
#include <torvexauth/login.h>
#include <torvexauth/token.h>

int main() {
    torvexauth::loadDotEnv();
    // Only the error matters here: it says whether the stored credentials
    // stand. The refresh has logged its reason already, and the sign-in tells
    // the user what went wrong itself, so neither result is used further.
    if (torvexauth::RefreshSSO().err) {
        (void)torvexauth::LoginSSO();
    }
    return 0;
}
