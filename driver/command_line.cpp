/*
 * Turns the driver's argument words into an Invocation that runs a command, shows usage, shows the
 * version, or refuses with an error text. parseCommandLine looks only at the first word: it
 * handles --help, -h and --version itself, and hands the remaining words to parseHelp after "help"
 * or to parseCommand after a known command name. kCommands is the one table that findCommand and
 * commandName both search, so a pair added there both parses and gets a name. A refusal keeps the
 * command when one was recognised.
 */
#include "command_line.h"

#include <array>
#include <utility>

namespace torvexauth::driver {

namespace {

// Searched linearly in both directions, so each name and each command must appear only once for
// the lookups to agree.
constexpr std::array<std::pair<std::string_view, Command>, 4> kCommands{{
    {"status", Command::Status},
    {"token", Command::Token},
    {"login", Command::Login},
    {"logout", Command::Logout},
}};

// Exact, case-sensitive match. Returns nullopt for anything else, including the empty word.
std::optional<Command> findCommand(std::string_view word) {
    for (const auto& [name, command] : kCommands) {
        if (name == word) return command;
    }
    return std::nullopt;
}

bool isHelp(std::string_view word) {
    return word == "--help" || word == "-h";
}

Invocation refuse(std::string error, std::optional<Command> command = std::nullopt) {
    Invocation invocation;
    invocation.action = Invocation::Action::Refuse;
    invocation.command = command;
    invocation.error = std::move(error);
    return invocation;
}

Invocation showUsage(std::optional<Command> command) {
    Invocation invocation;
    invocation.action = Invocation::Action::ShowUsage;
    invocation.command = command;
    return invocation;
}

std::string quoted(std::string_view word) {
    return "'" + std::string(word) + "'";
}

// The words after a command's name. A help option anywhere asks for the
// command's usage, whatever else is there, as in most command-line tools.
Invocation parseCommand(Command command, std::span<const std::string_view> options) {
    // The help scan runs before any other check, so "login --bogus -h" shows login's usage instead
    // of refusing --bogus.
    for (const std::string_view option : options) {
        if (isHelp(option)) return showUsage(command);
    }
    Invocation invocation;
    invocation.action = Invocation::Action::Run;
    invocation.command = command;
    const std::string name(commandName(command));
    for (const std::string_view option : options) {
        // --json is accepted only for status. A second --json fails this test and falls to the
        // unknown-option branch, so it is refused.
        if (command == Command::Status && option == "--json" && !invocation.json) {
            invocation.json = true;
        } else if (command == Command::Login && (option == "--device" || option == "--browser" ||
                                                 option.starts_with("--browser="))) {
            // Any second browser choice is refused, even the same option repeated, such as
            // "--browser --browser".
            if (invocation.browser) {
                return refuse("login takes one of --device and --browser", command);
            }
            if (option == "--device") {
                invocation.browser = "none";  // the device flow's own value
            } else if (option == "--browser") {
                invocation.browser = "default";
            } else if (option.size() == std::string_view("--browser=").size()) {
                return refuse("--browser= needs a program name", command);
            } else {
                invocation.browser =
                    std::string(option.substr(std::string_view("--browser=").size()));
            }
        } else if (option.starts_with('-')) {
            return refuse("unknown option " + quoted(option) + " for " + name, command);
        } else {
            return refuse("unexpected argument " + quoted(option) + " for " + name, command);
        }
    }
    return invocation;
}

// "help" alone gives the general usage and "help login" gives login's. Unknown names and extra
// words are refused.
Invocation parseHelp(std::span<const std::string_view> words) {
    if (words.empty()) return showUsage(std::nullopt);
    const std::optional<Command> command = findCommand(words[0]);
    if (!command) return refuse("no help for " + quoted(words[0]) + ": there is no such command");
    if (words.size() > 1) return refuse("help takes one command name", command);
    return showUsage(command);
}

}  // namespace

// Returns an empty view for a command that is not in the table.
std::string_view commandName(Command command) {
    for (const auto& [name, each] : kCommands) {
        if (each == command) return name;
    }
    return {};
}

Invocation parseCommandLine(std::span<const std::string_view> arguments) {
    // With no arguments, first is empty: it matches no case and ends as "unknown command ''".
    const std::string_view first = arguments.empty() ? std::string_view() : arguments[0];
    const auto rest = arguments.empty() ? arguments : arguments.subspan(1);
    // These are honoured only as the whole command line, so "-h status" is refused, while "status
    // -h" reaches parseCommand and shows status's usage.
    if (isHelp(first) || first == "--version") {
        if (!rest.empty()) return refuse(std::string(first) + " takes no arguments");
        if (isHelp(first)) return showUsage(std::nullopt);
        Invocation invocation;
        invocation.action = Invocation::Action::ShowVersion;
        return invocation;
    }
    if (first == "help") return parseHelp(rest);
    if (const std::optional<Command> command = findCommand(first)) {
        return parseCommand(*command, rest);
    }
    if (first.starts_with('-')) return refuse("unknown option " + quoted(first));
    return refuse("unknown command " + quoted(first));
}

}  // namespace torvexauth::driver
