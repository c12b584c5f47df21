// What the verification tests share: a clock that only the recorded sleeps
// move, and one stand-in provider at the address the library was built for,
// whose authority the default HTTP client trusts through SSL_CERT_FILE.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <standin/provider.h>

#include "core/runtime.h"
#include "core/settings.h"
#include "test_env.h"

namespace torvexauth::internal::test {

class FakeRuntime {
  public:
    explicit FakeRuntime(std::int64_t nowSeconds)
        : clock_(std::chrono::system_clock::time_point{std::chrono::seconds{nowSeconds}}) {}

    // Each sleep moves the clock by its length plus `drift` (a clock that is
    // set back while the program waits has a negative drift).
    void setDrift(std::chrono::milliseconds drift) { drift_ = drift; }
    // The values the random source returns, in order; 0.5 once they run out.
    void setDraws(std::deque<double> draws) { draws_ = std::move(draws); }
    void advance(std::chrono::milliseconds by) { clock_ += by; }

    const std::vector<std::chrono::milliseconds>& sleeps() const { return sleeps_; }

    Runtime runtime() {
        return Runtime{
            .now = [this] { return clock_; },
            .sleep =
                [this](std::chrono::milliseconds pause) {
                    sleeps_.push_back(pause);
                    clock_ += pause + drift_;
                },
            .uniform =
                [this] {
                    if (draws_.empty()) return 0.5;
                    const double next = draws_.front();
                    draws_.pop_front();
                    return next;
                },
            .settings = Settings{},
        };
    }

  private:
    std::chrono::system_clock::time_point clock_;
    std::chrono::milliseconds drift_{0};
    std::deque<double> draws_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

inline constexpr const char* kJwksPath = "/.well-known/jwks.json";

inline std::string jwksURL() {
    return std::string(ProviderBaseURL) + kJwksPath;
}

// One stand-in for the whole test program: starting it makes keys, which is
// the slow part.
class StandinTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (provider_) return;
        standin::Settings settings;
        settings.port = 18443;
        auto provider = std::make_unique<standin::Provider>(settings);
        const standin::Result started = provider->start();
        // Without our own provider the tests would talk to whatever holds the
        // port; each test then fails in SetUp with this reason.
        if (!started.ok()) {
            startError_ = started.error;
            return;
        }
        provider_ = std::move(provider);
        caFile_ = std::make_unique<torvex::test::ScopedEnv>("SSL_CERT_FILE", provider_->caFile());
    }

    void SetUp() override {
        ASSERT_TRUE(provider_) << "the stand-in provider did not start: " << startError_;
        provider_->clearScript();
        provider_->clearRequests();
    }

    static bool running() { return provider_ != nullptr; }
    static standin::Provider& provider() { return *provider_; }

  private:
    static inline std::unique_ptr<standin::Provider> provider_;
    static inline std::unique_ptr<torvex::test::ScopedEnv> caFile_;
    static inline std::string startError_;
};

}  // namespace torvexauth::internal::test
