// torvexauth-standin: runs the stand-in identity provider until SIGTERM or
// SIGINT. Prints the base URL on one line once it accepts connections.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "standin/provider.h"

namespace {

using torvexauth::standin::Settings;

// Each option that takes a value must be listed both in isValued, which decides whether the next
// argument is consumed, and in applyValued.
constexpr const char* kUsage =
    "usage: torvexauth-standin [options]\n"
    "  --port N                 port on 127.0.0.1 (0: any free port; default 0)\n"
    "  --https | --http         serve TLS (default) or plain HTTP\n"
    "  --state-dir DIR          keep the authority, certificates and keys in DIR\n"
    "  --ca-file FILE           write the authority certificate (PEM) to FILE\n"
    "  --client-id ID           the accepted client id\n"
    "  --audience AUD           the API audience\n"
    "  --scope-id SCOPE         the API scope identifier\n"
    "  --issuer URL             the \"iss\" of tokens (default: base URL + \"/\")\n"
    "  --token-lifetime S       token lifetime in seconds (default 86400)\n"
    "  --device-code-lifetime S device code lifetime in seconds (default 900)\n"
    "  --interval S             device polling interval in seconds (default 5)\n"
    "  --auto-approve[=S]       approve sign-ins at once, or after S seconds\n"
    "                           (without it a person approves on the pages)\n"
    "  --key-type T             rsa2048 (default), rsa3072, rsa4096, ec256\n"
    "                           or the weak rsa1024\n";

// Accepts only a whole non-negative decimal number: "5" gives 5, while "5s", "", "-1" and values
// too large for long give nullopt.
std::optional<long> parseNumber(std::string_view text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// The same rules allow fractions: "0.25" gives 0.25.
std::optional<double> parseSeconds(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// Applies one "--name" option with its value; false when it is not valid.
bool applyValued(Settings& settings, std::string_view name, const std::string& value) {
    // Shared by the three duration options; the field is left unchanged when the value does not
    // parse.
    auto seconds = [&](std::chrono::seconds& field) {
        const auto number = parseNumber(value);
        if (number) field = std::chrono::seconds{*number};
        return number.has_value();
    };
    if (name == "--port") {
        const auto number = parseNumber(value);
        // Zero passes here and means any free port.
        if (!number || *number > 65535) return false;
        settings.port = static_cast<int>(*number);
        return true;
    }
    // The comma operator assigns and then yields true, so any text, even an empty one, is
    // accepted.
    if (name == "--state-dir") return settings.stateDir = value, true;
    if (name == "--ca-file") return settings.caFile = value, true;
    if (name == "--client-id") return settings.clientID = value, true;
    if (name == "--audience") return settings.audience = value, true;
    if (name == "--scope-id") return settings.scopeID = value, true;
    if (name == "--issuer") return settings.issuer = value, true;
    if (name == "--token-lifetime") return seconds(settings.tokenLifetime);
    if (name == "--device-code-lifetime") return seconds(settings.deviceCodeLifetime);
    if (name == "--interval") return seconds(settings.interval);
    if (name == "--key-type") {
        const auto type = torvexauth::standin::parseKeyType(value);
        if (type) settings.keyType = *type;
        return type.has_value();
    }
    return false;
}

bool isValued(std::string_view name) {
    for (std::string_view known :
         {"--port", "--state-dir", "--ca-file", "--client-id", "--audience", "--scope-id",
          "--issuer", "--token-lifetime", "--device-code-lifetime", "--interval", "--key-type"}) {
        if (name == known) return true;
    }
    return false;
}

bool setAutoApprove(Settings& settings, std::optional<std::string_view> value) {
    // A bare --auto-approve means no delay, and --auto-approve=1.5 becomes 1500 ms. The cast drops
    // any fraction of a millisecond.
    const auto seconds = value ? parseSeconds(*value) : std::optional<double>(0);
    if (!seconds) return false;
    settings.knobs.autoApprove = std::chrono::milliseconds{static_cast<long>(*seconds * 1000)};
    return true;
}

// Parses the command line; nullopt (after a message) when it is not valid.
std::optional<Settings> parseArguments(int argc, char** argv) {
    Settings settings;
    settings.knobs.autoApprove.reset();  // a person decides unless asked otherwise
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string> inlineValue;
        // Splits at the first '=', so the value may hold more '=' signs: "--port=8080" gives arg
        // "--port" and value "8080".
        if (const auto equals = arg.find('='); equals != std::string_view::npos) {
            inlineValue = std::string(arg.substr(equals + 1));
            arg = arg.substr(0, equals);
        }
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread, before any other starts
            std::exit(0);
        } else if (arg == "--https" || arg == "--http") {
            settings.https = arg == "--https";
            // These two flags take no value, so "--https=1" is refused.
            ok = !inlineValue;
        } else if (arg == "--auto-approve") {
            ok = setAutoApprove(settings, inlineValue);
        } else if (isValued(arg)) {
            // Without "=", the next argument is taken as the value even when it starts with "--".
            // As the last argument, the option has no value and fails.
            if (!inlineValue && i + 1 < argc) inlineValue = argv[++i];
            ok = inlineValue && applyValued(settings, arg, *inlineValue);
        } else {
            // Unknown options and bare arguments are refused.
            ok = false;
        }
        if (!ok) {
            std::cerr << "torvexauth-standin: bad option " << argv[i] << "\n" << kUsage;
            return std::nullopt;
        }
    }
    return settings;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a test program; an exception aborts it, loudly
int main(int argc, char** argv) {
    const auto settings = parseArguments(argc, argv);
    // Exit status 2 for a bad command line, 1 when the provider fails to start.
    if (!settings) return 2;

    // Block the stop signals in every thread (the server's threads inherit
    // the mask), and take them synchronously below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // This must come before start(): threads made afterwards inherit the mask, so no server thread
    // takes the signal and it waits for sigwait below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    torvexauth::standin::Provider provider(*settings);
    const auto started = provider.start();
    if (!started.ok()) {
        std::cerr << "torvexauth-standin: " << started.error << "\n";
        return 1;
    }
    // endl flushes, so a process reading standard output gets the URL as soon as the provider
    // accepts connections.
    std::cout << provider.baseURL() << std::endl;
    if (settings->https) std::cerr << "authority certificate: " << provider.caFile() << "\n";

    int received = 0;
    // Blocks until SIGTERM or SIGINT is pending; which one arrived is not used.
    sigwait(&stopSignals, &received);
    provider.stop();
    return 0;
}
