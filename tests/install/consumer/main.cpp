// A program outside the project, built against the installed package.
#include <torvexauth/error.h>
#include <torvexauth/store.h>

#include <cstdio>

int main() {
    torvexauth::TorvexTokenFormat record;
    record.Email = "user@example.com";
    const torvexauth::Error err(torvexauth::refreshError, "installed");
    if (record.GetEmail() != "user@example.com" || err.text() != "refresh error: installed") {
        std::puts("unexpected result");
        return 1;
    }
    std::puts("consumer ok");
    return 0;
}
