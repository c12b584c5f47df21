// The stand-in provider on the port the test build's settings name, started
// in-process for each test, and a runtime that records sleeps instead of
// sleeping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <standin/provider.h>

#include "internal/runtime.h"
#include "internal/settings.h"
#include "test_env.h"

namespace torvexauth::internal::test {

inline constexpr int kProviderPort = 18443;

class ProviderTest : public testing::Test {
  protected:
    void SetUp() override {
        standin::Settings settings;
        settings.port = kProviderPort;
        settings.knobs.check_slow_down = false;  // polls come without real pauses
        adjust(settings);
        provider_ = std::make_unique<standin::Provider>(settings);
        const standin::Result started = provider_->start();
        ASSERT_TRUE(started.ok()) << started.error;
        ASSERT_EQ(provider_->base_url(), ProviderBaseURL);
        trust_ = std::make_unique<torvex::test::ScopedEnv>("SSL_CERT_FILE", provider_->ca_file());
    }
    void TearDown() override {
        if (provider_) provider_->stop();
    }
    // Lets a test change the provider's settings before it starts.
    virtual void adjust(standin::Settings&) {}

    standin::Provider& provider() { return *provider_; }

  private:
    std::unique_ptr<standin::Provider> provider_;
    std::unique_ptr<torvex::test::ScopedEnv> trust_;
    torvex::test::ScopedEnv noProxy_{"TORVEX_AUTH0_HTTP_PROXY", std::nullopt};
};

// Sleeps are recorded and skipped.
struct RecordingRuntime {
    std::vector<std::chrono::milliseconds> sleeps;
    Runtime runtime{systemRuntime().now,
                    [this](std::chrono::milliseconds pause) { sleeps.push_back(pause); },
                    systemRuntime().uniform};
};

}  // namespace torvexauth::internal::test
