// What one run of the driver costs a user, side by side with curl fetching
// the same two URLs: the driver's run with fresh credentials (the two
// reachability probes) and its refresh, against curl fetching them one after
// the other in one process and curl fetching them in parallel. Each runs as a
// whole process behind a relay that delays every byte, in front of the
// stand-in provider over HTTPS; the runs are interleaved round by round, so
// a drift of the machine's speed reaches every command alike.
//
//   torvexauth_latency_bench [--runs N] [--delays MS[,MS...]] [--driver PATH]
//
// Delays are one way, in milliseconds (25 gives a 50 ms round trip);
// --driver runs another build of the driver made with the same settings.
// Prints for each delay the medians of wall time, CPU time (user + system)
// and peak RSS per command, and the medians of the round-by-round ratios.
// Where a memory-backed folder exists (/dev/shm), the refresh also runs with
// its credentials file there, where writing it durably costs nothing: the
// difference between the two refreshes is the disk's share.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <standin/provider.h>

#include "core/settings.h"
#include "core/time_text.h"
#include "delay_relay.h"

extern char** environ;

namespace torvexauth::bench {

namespace {

using Clock = std::chrono::steady_clock;

// A folder in memory (tmpfs) on Linux, where fsync returns at once.
const char* const kMemoryFolder = "/dev/shm";

struct Cost {
    double wallMs = 0;
    double cpuMs = 0;
    double peakRSSMegabytes = 0;
};

class Credentials;

struct Command {
    std::string name;
    std::vector<std::string> argv;
    const Credentials* credentials = nullptr;  // where the run finds its credentials file
    bool ageCredentials = false;  // the run must find credentials old enough to refresh
    std::vector<Cost> costs = {};
    std::uint64_t handshakes = 0;  // TLS handshakes the stand-in saw in the measured runs
};

// Runs the program through the small measuring program; nullopt when it did
// not start or did not end with status 0.
std::optional<Cost> runMeasured(const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(TORVEX_MEASURE_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    int exitStatus = -1;
    long long wallUs = 0, cpuUs = 0, peakKB = 0;
    if (std::sscanf(report.c_str(), "%d %lld %lld %lld", &exitStatus, &wallUs, &cpuUs, &peakKB) !=
            4 ||
        exitStatus != 0)
        return std::nullopt;
    return Cost{
        .wallMs = static_cast<double>(wallUs) / 1e3,
        .cpuMs = static_cast<double>(cpuUs) / 1e3,
        .peakRSSMegabytes = static_cast<double>(peakKB) / 1024.0,
    };
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double medianOf(const Command& command, double Cost::*figure) {
    std::vector<double> values;
    for (const Cost& cost : command.costs) values.push_back(cost.*figure);
    return median(values);
}

// The median of the round-by-round ratios a/b of one figure.
double medianRatio(const Command& a, const Command& b, double Cost::*figure) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.costs.size() && i < b.costs.size(); ++i)
        ratios.push_back(a.costs[i].*figure / b.costs[i].*figure);
    return median(ratios);
}

// The median of the round-by-round differences a - b of the wall time.
double medianWallDifference(const Command& a, const Command& b) {
    std::vector<double> differences;
    for (std::size_t i = 0; i < a.costs.size() && i < b.costs.size(); ++i)
        differences.push_back(a.costs[i].wallMs - b.costs[i].wallMs);
    return median(differences);
}

int portOf(std::string_view url) {
    const std::size_t colon = url.rfind(':');
    return colon == std::string_view::npos ? 443
                                           : std::atoi(std::string(url.substr(colon + 1)).c_str());
}

// A configuration folder below `base` (signed in by the first run that uses
// it), and the ageing that makes its next run refresh.
class Credentials {
  public:
    explicit Credentials(const std::filesystem::path& base)
        : folder_(base / ("torvex-latency-" + std::to_string(::getpid()))) {}
    ~Credentials() { std::filesystem::remove_all(folder_); }

    // Points the runs started from now on at this folder.
    void use() const { ::setenv("TORVEX_CONFIGDIR", folder_.c_str(), 1); }

    // Moves "updated" back 31 minutes, past the refresh age.
    bool age() const {
        const std::filesystem::path file = folder_ / ".config/torvex/credentials.db";
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string stamp = torvexauth::internal::formatRfc3339Local(
            std::chrono::system_clock::now() - std::chrono::minutes(31));
        const std::regex updated("\"updated\": \"[^\"]*\"");
        if (!std::regex_search(text, updated)) return false;
        text = std::regex_replace(text, updated, "\"updated\": \"" + stamp + "\"");
        std::ofstream(file, std::ios::trunc) << text;
        return true;
    }

  private:
    std::filesystem::path folder_;
};

struct Options {
    std::string driver = TORVEX_DRIVER_PATH;
    int runs = 31;
    std::vector<int> delays = {0, 25};
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--driver" && i + 1 < argc) {
            options.driver = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::atoi(argv[++i]);
            if (options.runs < 1) return std::nullopt;
        } else if (arg == "--delays" && i + 1 < argc) {
            options.delays.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) {
                options.delays.push_back(std::atoi(item.c_str()));
                if (options.delays.back() < 0) return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return options;
}

void printResults(int delayMs, const std::vector<Command>& commands) {
    std::printf("\none-way delay %d ms (round trip %d ms), %zu rounds\n", delayMs, 2 * delayMs,
                commands.front().costs.size());
    std::printf("%-18s %9s %9s %9s %11s\n", "command", "wall ms", "cpu ms", "peak MB",
                "handshakes");
    for (const Command& command : commands) {
        std::printf(
            "%-18s %9.1f %9.1f %9.2f %11.2f\n", command.name.c_str(),
            medianOf(command, &Cost::wallMs), medianOf(command, &Cost::cpuMs),
            medianOf(command, &Cost::peakRSSMegabytes),
            static_cast<double>(command.handshakes) / static_cast<double>(command.costs.size()));
    }
    const Command& fresh = commands[0];
    const Command& refresh = commands[1];
    const Command& sequential = commands[2];
    const Command& parallel = commands[3];
    std::printf("ratios (median of the rounds' ratios):\n");
    std::printf("  fresh / curl sequential: wall %.3f  cpu %.3f  peak RSS %.3f\n",
                medianRatio(fresh, sequential, &Cost::wallMs),
                medianRatio(fresh, sequential, &Cost::cpuMs),
                medianRatio(fresh, sequential, &Cost::peakRSSMegabytes));
    std::printf("  fresh / curl parallel:   wall %.3f  cpu %.3f  peak RSS %.3f\n",
                medianRatio(fresh, parallel, &Cost::wallMs),
                medianRatio(fresh, parallel, &Cost::cpuMs),
                medianRatio(fresh, parallel, &Cost::peakRSSMegabytes));
    const double more = medianWallDifference(refresh, fresh);
    std::printf("  refresh - fresh: wall %.1f ms", more);
    if (delayMs > 0) std::printf(" (%.2f round trips)", more / (2.0 * delayMs));
    std::printf("\n");
    if (commands.size() > 4) {
        const Command& inMemory = commands[4];
        const double network = medianWallDifference(inMemory, fresh);
        std::printf("  refresh in memory - fresh: wall %.1f ms", network);
        if (delayMs > 0) std::printf(" (%.2f round trips)", network / (2.0 * delayMs));
        std::printf("\n  refresh - refresh in memory (the durable write): wall %.1f ms\n",
                    medianWallDifference(refresh, inMemory));
    }
}

int run(const Options& options) {
    const std::string providerURL = std::string(ProviderBaseURL) + "/";
    const std::string productURL(ProductSiteURL);
    standin::Settings settings;
    settings.issuer = providerURL;
    standin::Provider provider(settings);
    if (const auto started = provider.start(); !started.ok()) {
        std::fprintf(stderr, "the stand-in did not start: %s\n", started.error.c_str());
        return 1;
    }
    DelayRelay relay(portOf(ProviderBaseURL), provider.port());
    if (const std::string why = relay.start(); !why.empty()) {
        std::fprintf(stderr, "the relay cannot listen on %s\n", why.c_str());
        return 1;
    }
    const std::string caFile = provider.caFile();
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    ::unsetenv("TORVEX_BROWSER");
    ::unsetenv("TORVEX_VPN");
    const Credentials onDisk(std::filesystem::temp_directory_path());
    std::optional<Credentials> inMemory;
    if (std::filesystem::is_directory(kMemoryFolder)) inMemory.emplace(kMemoryFolder);
    const std::string& driver = options.driver;
    std::vector<const Credentials*> folders = {&onDisk};
    if (inMemory) folders.push_back(&*inMemory);
    for (const Credentials* credentials : folders) {
        credentials->use();
        if (!runMeasured({driver})) {
            std::fprintf(stderr, "the first sign-in failed\n");
            return 1;
        }
    }

    const std::string curl = TORVEX_CURL_PATH;
    std::vector<Command> commands = {
        {.name = "driver fresh", .argv = {driver}, .credentials = &onDisk},
        {.name = "driver refresh",
         .argv = {driver},
         .credentials = &onDisk,
         .ageCredentials = true},
        {.name = "curl sequential",
         .argv = {curl, "-s", "--cacert", caFile, "-o", "/dev/null", providerURL, "-o", "/dev/null",
                  productURL}},
        {.name = "curl --parallel",
         .argv = {curl, "-s", "--cacert", caFile, "--parallel", "--parallel-immediate", "-o",
                  "/dev/null", providerURL, "-o", "/dev/null", productURL}},
    };
    if (inMemory) {
        commands.push_back({.name = "refresh, in memory",
                            .argv = {driver},
                            .credentials = &*inMemory,
                            .ageCredentials = true});
    }
    std::printf("driver %s\ncurl %s\nproduct site %s, provider %s\n", driver.c_str(), curl.c_str(),
                productURL.c_str(), providerURL.c_str());

    for (const int delayMs : options.delays) {
        relay.setOneWayDelay(std::chrono::milliseconds(delayMs));
        for (Command& command : commands) {
            command.costs.clear();
            command.handshakes = 0;
        }
        // One round unmeasured first: caches and the relay's first threads.
        for (int round = 0; round <= options.runs; ++round) {
            for (Command& command : commands) {
                if (command.credentials != nullptr) command.credentials->use();
                if (command.ageCredentials && !command.credentials->age()) {
                    std::fprintf(stderr, "the credentials file has no \"updated\"\n");
                    return 1;
                }
                const auto handshakes = provider.tlsHandshakes();
                const std::optional<Cost> cost = runMeasured(command.argv);
                if (!cost) {
                    std::fprintf(stderr, "%s failed\n", command.name.c_str());
                    return 1;
                }
                if (round == 0) continue;
                command.costs.push_back(*cost);
                command.handshakes += provider.tlsHandshakes() - handshakes;
            }
        }
        printResults(delayMs, commands);
    }
    relay.stop();
    provider.stop();
    return 0;
}

}  // namespace

}  // namespace torvexauth::bench

int main(int argc, char** argv) {
    const auto options = torvexauth::bench::parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--runs N] [--delays MS[,MS...]] [--driver PATH]\n",
                     argv[0]);
        return 2;
    }
    return torvexauth::bench::run(*options);
}
