// The driver's command line: parses it and runs what it asks for.
#pragma once

namespace torvexauth::driver {

// `argv` holds the program's name and at least one argument. Returns the
// process's exit status.
int runCommandLine(int argc, char** argv);

}  // namespace torvexauth::driver
