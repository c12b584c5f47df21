// What a command line asks for. Parsing is pure: it reads the arguments and
// says what to do, and the caller does it, so every command line can be
// checked without running anything.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torvexauth::driver {

enum class Command { Status, Token, Login, Logout };

struct Invocation {
    enum class Action {
        Run,          // run `command`
        ShowUsage,    // the usage on standard output: the program's, or `command`'s
        ShowVersion,  // the version and the build's provider settings
        Refuse,       // `error` and the usage on standard error, status 2
    };
    Action action = Action::Refuse;
    std::optional<Command> command;
    bool json = false;                   // status --json
    std::optional<std::string> browser;  // login: the TORVEX_BROWSER value for this run
    std::string error;                   // Refuse: one line, without the program's name
};

// `arguments` are the words after the program's name; there is at least one
// (the bare command is not a command line).
Invocation parseCommandLine(std::span<const std::string_view> arguments);

// The name a command is called by on the command line.
std::string_view commandName(Command command);

}  // namespace torvexauth::driver
