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

#include "fake_runtime.h"
#include "sample_record.h"
#include "standin_fixture.h"
#include "test_env.h"

namespace torvexauth::test {

// The process's local time zone, given as a POSIX TZ text, for the scope.
class ScopedZone {
  public:
    explicit ScopedZone(const std::string& tz) : env_(std::make_unique<ScopedEnv>("TZ", tz)) {
        tzset();
    }
    ~ScopedZone() {
        env_.reset();
        tzset();
    }

  private:
    std::unique_ptr<ScopedEnv> env_;
};

inline const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(12);

class RefreshTest : public StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        if (HasFatalFailure()) return;
        refreshToken_ = provider().issueRefreshToken();
        clock.settings = settings();
    }

    // Writes the stored file with `updated`; returns its text.
    std::string store(const std::string& updated, std::string text = kStoredFile) {
        std::filesystem::create_directories(configDir_ / ".config/torvex");
        text = fill(fill(std::move(text), "updated", updated), "rt", refreshToken_);
        writeFile(path(), text);
        return text;
    }
    std::string path() const { return configDir_ / ".config/torvex/credentials.db"; }
    std::string fileText() const { return readFile(path()); }
    const std::string& refreshToken() const { return refreshToken_; }

    FakeRuntime clock{kNow};

  private:
    TempDir configDir_;
    ScopedEnv configEnv_{"TORVEX_CONFIGDIR", configDir_.str()};
    std::string refreshToken_;
};

}  // namespace torvexauth::test
