// A test that runs against the stand-in provider, started in-process on the
// port the build's provider settings name and trusted through SSL_CERT_FILE.
// Every proxy variable is cleared for the test, so that only what the test
// sets applies. Tests using it must hold the CTest resource lock
// "fixed_ports".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <standin/provider.h>

#include "core/settings.h"
#include "test_env.h"

namespace torvex::test {

// The provider's host and port as the build's settings name them, e.g.
// "localhost:18443", and the port alone.
inline std::string standinHostPort() {
    const std::string_view url = torvexauth::ProviderBaseURL;
    return std::string(url.substr(url.find("://") + 3));
}
inline int standinPort() {
    const std::string hostPort = standinHostPort();
    return std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
}

class StandinTest : public testing::Test {
  protected:
    void SetUp() override {
        torvexauth::standin::Settings settings;
        settings.port = standinPort();
        adjust(settings);
        // The port is fixed by the build's settings; another test program
        // may hold it for a moment, so wait for it rather than fail.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        torvexauth::standin::Result started;
        do {
            provider_ = std::make_unique<torvexauth::standin::Provider>(settings);
            started = provider_->start();
            if (!started.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (!started.ok() && std::chrono::steady_clock::now() < deadline);
        ASSERT_TRUE(started.ok()) << started.error;
        trust_.emplace("SSL_CERT_FILE", provider_->caFile());
    }
    void TearDown() override {
        if (provider_) provider_->stop();
    }

    // Lets a test change the provider's settings before it starts.
    virtual void adjust(torvexauth::standin::Settings&) {}

    torvexauth::standin::Provider& provider() { return *provider_; }
    std::string url(const std::string& path) const { return provider_->baseURL() + path; }

  private:
    std::unique_ptr<torvexauth::standin::Provider> provider_;
    std::optional<ScopedEnv> trust_;
    ScopedEnv clear_[9] = {{"TORVEX_AUTH0_HTTP_PROXY", std::nullopt},
                           {"HTTPS_PROXY", std::nullopt},
                           {"https_proxy", std::nullopt},
                           {"HTTP_PROXY", std::nullopt},
                           {"http_proxy", std::nullopt},
                           {"NO_PROXY", std::nullopt},
                           {"no_proxy", std::nullopt},
                           {"SSL_CERT_DIR", std::nullopt},
                           {"TORVEX_VPN", std::nullopt}};
};

}  // namespace torvex::test
