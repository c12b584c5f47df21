// A credentials file in a temporary configuration folder, the stand-in
// provider holding a valid refresh token for it, and a clock fixed at
// 2024-05-01T12:00:00Z.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "standin_fixture.h"
#include "test_env.h"

namespace torvexauth::internal::test {

// The process's local time zone, given as a POSIX TZ text, for the scope.
class ScopedZone {
  public:
    explicit ScopedZone(const std::string& tz)
        : env_(std::make_unique<torvex::test::ScopedEnv>("TZ", tz)) {
        tzset();
    }
    ~ScopedZone() {
        env_.reset();
        tzset();
    }

  private:
    std::unique_ptr<torvex::test::ScopedEnv> env_;
};

inline const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(12);

// Replaces every "{name}" in `text` with `value`.
inline std::string fill(std::string text, const std::string& name, const std::string& value) {
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
    return text;
}

// A file as another tool might have left it: compact, with members that the
// record does not know, at top level and inside "pkce_response".
inline const std::string kStoredFile =
    R"({"updated":"{updated}","alias":"First Torvex api","email":"pat.doe@example.com",)"
    R"("refresh_token":"{rt}","token":"old-access","auth_scheme":"Bearer",)"
    R"("endpoint":"https://api.torvex.test/v1","extra":{"a":1},)"
    R"("id_token":{"email":"pat.doe@example.com","exp":1714564800,"aud":"aud1",)"
    R"("email_verified":true,"iat":1714478400.5,"iss":"https://localhost:18443/","sub":"auth0|1",)"
    R"("user":"Pat & Doe"},"pkce_response":{"access_token":"old-access","expires_in":86400,)"
    R"("id_token":"old.id.token","scope":"openid offline_access","token_type":"Bearer",)"
    R"("refresh_token":"{rt}","error":"","error_description":"","unknown":"x"}})";

// The same record after a refresh, laid out as the store writes it.
inline const std::string kRefreshedFile = R"({
    "updated": "{updated}",
    "alias": "First Torvex api",
    "email": "pat.doe@example.com",
    "refresh_token": "{rt}",
    "token": "old-access",
    "auth_scheme": "Bearer",
    "endpoint": "https://api.torvex.test/v1",
    "id_token": {
        "email": "pat.doe@example.com",
        "exp": 1714564800,
        "aud": "aud1",
        "email_verified": true,
        "iat": 1714478400.5,
        "iss": "https://localhost:18443/",
        "sub": "auth0|1",
        "user": "Pat \u0026 Doe"
    },
    "pkce_response": {
        "access_token": "{access}",
        "expires_in": 86400,
        "id_token": "{id}",
        "scope": "openid offline_access",
        "token_type": "Bearer",
        "refresh_token": "{rt}",
        "error": "",
        "error_description": ""
    }
})";

class RefreshTest : public torvex::test::StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        if (HasFatalFailure()) return;
        refreshToken_ = provider().issueRefreshToken();
    }

    // Writes the stored file with `updated`; returns its text.
    std::string store(const std::string& updated, std::string text = kStoredFile) {
        std::filesystem::create_directories(configDir_ / ".config/torvex");
        text = fill(fill(std::move(text), "updated", updated), "rt", refreshToken_);
        torvex::test::writeFile(path(), text);
        return text;
    }
    std::string path() const { return configDir_ / ".config/torvex/credentials.db"; }
    std::string fileText() const { return torvex::test::readFile(path()); }
    const std::string& refreshToken() const { return refreshToken_; }

    Runtime clock{.now = [] { return kNow; },
                  .sleep = systemRuntime().sleep,
                  .uniform = systemRuntime().uniform,
                  .settings = Settings{}};

  private:
    torvex::test::TempDir configDir_;
    torvex::test::ScopedEnv configEnv_{"TORVEX_CONFIGDIR", configDir_.str()};
    std::string refreshToken_;
};

}  // namespace torvexauth::internal::test
