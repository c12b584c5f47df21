// Tests that run against the stand-in provider, started in-process over HTTPS
// on a free port and trusted through SSL_CERT_FILE. Every proxy variable is
// cleared for the test, so that only what the test sets applies.
//
//   StandinTest        one provider per test; adjust() may change its settings
//   SharedStandinTest  one provider for the whole test program (making keys
//                      is the slow part); requests and scripts are cleared
//                      before each test
//
// settings() aims the library's internal variants at the provider. The
// public operations know only the compiled-in settings: a test that runs
// them (or the driver program) starts the provider on the port those name
// (fixedPort()) and holds the CTest lock "fixed_ports".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <standin/provider.h>

#include "core/runtime.h"
#include "core/settings.h"
#include "test_env.h"
#include "test_namespace.h"

namespace torvexauth::test {

// The provider's host and port as the build's settings name them, e.g.
// "localhost:18443", and the port alone.
inline std::string standinHostPort() {
    const std::string_view url = ProviderBaseURL;
    return std::string(url.substr(url.find("://") + 3));
}
inline int standinPort() {
    const std::string hostPort = standinHostPort();
    return std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
}

// The settings a stand-in for the library's tests starts with: a free port,
// or the port the build's provider settings name.
inline standin::Settings standinSettings(bool fixedPort) {
    standin::Settings settings;
    settings.port = fixedPort ? standinPort() : 0;
    return settings;
}

// The library's settings aimed at a running stand-in, which also plays the
// product's web site and the connectivity probe.
inline internal::Settings aimedAt(const standin::Provider& provider) {
    internal::Settings settings;
    settings.providerBaseURL = provider.baseURL();
    settings.productSiteURL = provider.baseURL() + "/product/";
    settings.connectivityProbeURL = provider.baseURL() + "/connectivity";
    return settings;
}

// Proxy and trust variables of the surroundings, cleared for a test.
class CleanNetworkEnv {
  private:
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

// A started stand-in whose authority the process trusts while it runs.
class StandinRun {
  public:
    // A fixed port may be held for a moment by another test program, so
    // starting waits up to a minute for it rather than fail.
    static std::unique_ptr<StandinRun> start(const standin::Settings& settings,
                                             std::string& error) {
        auto run = std::unique_ptr<StandinRun>(new StandinRun);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        standin::Result started;
        do {
            run->provider_ = std::make_unique<standin::Provider>(settings);
            started = run->provider_->start();
            if (!started.ok() && settings.port == 0) break;
            if (!started.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (!started.ok() && std::chrono::steady_clock::now() < deadline);
        if (!started.ok()) {
            error = started.error;
            return nullptr;
        }
        run->trust_.emplace("SSL_CERT_FILE", run->provider_->caFile());
        return run;
    }
    ~StandinRun() { provider_->stop(); }

    standin::Provider& provider() { return *provider_; }

  private:
    StandinRun() = default;

    CleanNetworkEnv clean_;
    std::unique_ptr<standin::Provider> provider_;
    std::optional<ScopedEnv> trust_;
};

class StandinTest : public testing::Test {
  protected:
    void SetUp() override {
        standin::Settings settings = standinSettings(fixedPort());
        adjust(settings);
        std::string error;
        run_ = StandinRun::start(settings, error);
        ASSERT_TRUE(run_) << "the stand-in provider did not start: " << error;
    }
    void TearDown() override { run_.reset(); }

    // Lets a test change the provider's settings before it starts.
    virtual void adjust(standin::Settings&) {}
    // Whether the provider listens where the compiled-in settings say.
    virtual bool fixedPort() const { return false; }

    standin::Provider& provider() { return run_->provider(); }
    std::string url(const std::string& path) { return provider().baseURL() + path; }
    internal::Settings settings() { return aimedAt(provider()); }
    // The system's clock, sleep and random source, aimed at the provider.
    internal::Runtime runtime() {
        internal::Runtime aimed = internal::systemRuntime();
        aimed.settings = settings();
        return aimed;
    }

  private:
    std::unique_ptr<StandinRun> run_;
};

// For tests of the public operations and of the driver program.
class FixedPortStandinTest : public StandinTest {
  protected:
    bool fixedPort() const override { return true; }
};

class SharedStandinTest : public testing::Test {
  public:
    static bool running() { return run_ != nullptr; }
    static standin::Provider& provider() { return run_->provider(); }
    static std::string url(const std::string& path) { return provider().baseURL() + path; }
    static internal::Settings settings() { return aimedAt(provider()); }

  protected:
    static void SetUpTestSuite() {
        if (run_ || !startError_.empty()) return;
        run_ = StandinRun::start(standinSettings(false), startError_);
    }

    void SetUp() override {
        ASSERT_TRUE(run_) << "the stand-in provider did not start: " << startError_;
        provider().clearScript();
        provider().clearRequests();
    }

  private:
    static inline std::unique_ptr<StandinRun> run_;
    static inline std::string startError_;
};

}  // namespace torvexauth::test
