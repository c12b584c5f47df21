#include "run_command_line.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands/commands.h"
#include "core/terminal_text.h"
#include "usage.h"

namespace torvexauth::driver {

namespace {

constexpr int kUsageStatus = 2;

int run(const Invocation& invocation) {
    switch (*invocation.command) {
        case Command::Status:
            return runStatus(invocation.json);
        case Command::Token:
            return runToken();
        case Command::Login:
            return runLogin(invocation.browser);
        case Command::Logout:
            return runLogout();
    }
    return kUsageStatus;
}

std::string usageOf(const Invocation& invocation) {
    return invocation.command ? commandUsage(*invocation.command) : programUsage();
}

}  // namespace

int runCommandLine(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const Invocation invocation = parseCommandLine(arguments);
    switch (invocation.action) {
        case Invocation::Action::Run:
            return run(invocation);
        case Invocation::Action::ShowUsage:
            // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
            std::fputs(usageOf(invocation).c_str(), stdout);
            return 0;
        case Invocation::Action::ShowVersion:
            // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
            std::fputs(versionText().c_str(), stdout);
            return 0;
        case Invocation::Action::Refuse:
            break;
    }
    // The words come from the command line, which may carry anything.
    const std::string line = "torvexauth: " + internal::terminalSafe(invocation.error) + "\n\n";
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fputs(line.c_str(), stderr);
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fputs(usageOf(invocation).c_str(), stderr);
    return kUsageStatus;
}

}  // namespace torvexauth::driver
