// The driver runs before every command of the product's tools and makes sure
// the credentials file holds usable tokens.
#include <torvexauth/dotenv.h>
#include <torvexauth/token.h>

int main() {
    torvexauth::loadDotEnv();
    // Only the error tells anything: whether the stored credentials stand.
    // Signing in anew when they do not comes with the interactive flows; the
    // refresh has logged why already.
    (void)torvexauth::RefreshSSO().err;
    return 0;
}
