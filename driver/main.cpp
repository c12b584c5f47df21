// The driver runs before every command of the product's tools and makes sure
// the credentials file holds usable tokens.
#include <torvexauth/dotenv.h>

int main() {
    torvexauth::loadDotEnv();
    return 0;
}
