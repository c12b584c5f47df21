// The driver runs before every command of the product's tools, so its common
// path (fresh credentials: reachability probes and one file read) is timed as
// a whole process, with the connections and TLS handshakes it costs the
// provider. The refresh path is timed the same way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <standin/provider.h>

#include "core/time_text.h"

// environ is passed to posix_spawn so that the child inherits the variables that Setting sets with
// setenv.
extern char** environ;

namespace {

using torvexauth::standin::Provider;

// Spawns the driver at its build-time path with standard output and standard error sent to
// /dev/null. Returns its exit status, or -1 when it cannot start or ends on a signal.
int runDriver() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(TORVEX_DRIVER_PATH), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, TORVEX_DRIVER_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // Keeps waiting when a signal interrupts waitpid.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One stand-in and one signed-in configuration folder for the whole run.
class Setting {
  public:
    Setting() {
        torvexauth::standin::Settings settings;
        settings.port = 18443;
        provider_ = std::make_unique<Provider>(settings);
        if (!provider_->start().ok()) throw std::runtime_error("stand-in cannot listen on 18443");
        config_ =
            std::filesystem::temp_directory_path() / ("torvex-bench-" + std::to_string(getpid()));
        ::setenv("SSL_CERT_FILE", provider_->caFile().c_str(), 1);
        ::setenv("TORVEX_CONFIGDIR", config_.c_str(), 1);
        ::unsetenv("TORVEX_BROWSER");
        if (runDriver() != 0) throw std::runtime_error("first sign-in failed");
    }
    // The folder is removed when the function-local static is destroyed at program exit.
    ~Setting() { std::filesystem::remove_all(config_); }

    Provider& provider() { return *provider_; }
    std::string credentialsPath() const { return config_ / ".config/torvex/credentials.db"; }

    // Moves "updated" back by `age`, so the next run refreshes.
    void age(std::chrono::minutes age) {
        // Reads the whole file, replaces every "updated" value with a local RFC 3339 stamp `age`
        // in the past, then truncates the file and writes the text back. A file with no match is
        // written back unchanged. The pattern needs exactly one space after the colon, so it
        // depends on how the file is laid out.
        std::ifstream in(credentialsPath());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string stamp =
            torvexauth::internal::formatRfc3339Local(std::chrono::system_clock::now() - age);
        text = std::regex_replace(text, std::regex("\"updated\": \"[^\"]*\""),
                                  "\"updated\": \"" + stamp + "\"");
        std::ofstream(credentialsPath(), std::ios::trunc) << text;
    }

  private:
    std::unique_ptr<Provider> provider_;
    std::filesystem::path config_;
};

Setting& setting() {
    static Setting instance;
    return instance;
}

// Divides the counts of a whole loop by its iterations: 62 connections over 31 runs reports 2 per
// run.
void reportCosts(benchmark::State& state, std::uint64_t connections, std::uint64_t handshakes) {
    const auto runs = static_cast<double>(state.iterations());
    state.counters["connections/run"] = static_cast<double>(connections) / runs;
    state.counters["handshakes/run"] = static_cast<double>(handshakes) / runs;
}

void BM_DriverFreshCredentials(benchmark::State& state) {
    Provider& provider = setting().provider();
    // Baselines are read before the loop and subtracted after it, so the counts leave out the
    // first sign-in and other benchmark calls.
    const auto connections = provider.tcpConnections();
    const auto handshakes = provider.tlsHandshakes();
    for (auto _ : state) {
        if (runDriver() != 0) state.SkipWithError("driver failed");
    }
    reportCosts(state, provider.tcpConnections() - connections,
                provider.tlsHandshakes() - handshakes);
}
// Real time is used because the work happens in a child process, whose CPU time the benchmark's
// own CPU clock would not include.
BENCHMARK(BM_DriverFreshCredentials)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DriverRefresh(benchmark::State& state) {
    Provider& provider = setting().provider();
    const auto connections = provider.tcpConnections();
    const auto handshakes = provider.tlsHandshakes();
    for (auto _ : state) {
        // The file is aged again in each iteration, with the timer paused, so every timed run
        // starts from credentials 31 minutes old.
        state.PauseTiming();
        setting().age(std::chrono::minutes(31));
        state.ResumeTiming();
        if (runDriver() != 0) state.SkipWithError("driver failed");
    }
    reportCosts(state, provider.tcpConnections() - connections,
                provider.tlsHandshakes() - handshakes);
}
BENCHMARK(BM_DriverRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
