// The credentials file's place, for readers that must not change the disk
// (getConfigFilename creates the folders on the way).
#pragma once

#include <string>

#include "torvexauth/error.h"

namespace torvexauth::internal {

// getConfigFilename, returning the failure to create the folders (an error
// that ends the process) instead of ending it.
Result<std::string> configFilename();

// The path getConfigFilename() gives, resolved from the environment in the
// same way, without creating any folder.
std::string credentialsFilePath();

}  // namespace torvexauth::internal
