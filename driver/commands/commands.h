// The commands of the driver's command line. Each loads ".env" itself, runs,
// and returns the process's exit status.
#pragma once

#include <optional>
#include <string>

namespace torvexauth::driver {

int runStatus(bool json);
int runToken();
// `browser`: the TORVEX_BROWSER value for this run, or nullopt to keep the
// environment's choice.
int runLogin(const std::optional<std::string>& browser);
int runLogout();

}  // namespace torvexauth::driver
