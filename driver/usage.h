// The usage texts that --help, "help COMMAND" and a refused command line
// print. Each command's synopsis is written once, here; the manual page and
// the README quote the same synopses (a test holds them to it).
#pragma once

#include <string>

#include "command_line.h"

namespace torvexauth::driver {

// The program's usage: every command with its synopsis and one line on it.
std::string programUsage();

// One command's usage: its synopsis, what it does, its options.
std::string commandUsage(Command command);

// "torvexauth VERSION", then the provider and the client id built in.
std::string versionText();

}  // namespace torvexauth::driver
