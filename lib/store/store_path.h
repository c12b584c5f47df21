// The credentials file's place, for readers that must not change the disk
// (getConfigFilename creates the folders on the way).
#pragma once

#include <string>

namespace torvexauth::internal {

// The path getConfigFilename() gives, resolved from the environment in the
// same way, without creating any folder.
std::string credentialsFilePath();

}  // namespace torvexauth::internal
