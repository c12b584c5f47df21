// Reading a small file whole, with plain system calls: a C++ file stream
// would bring the locale machinery into the program, and with it pages and
// start-up work that every run pays for.
#pragma once

#include <string>

#include "torvexauth/error.h"

namespace torvexauth::internal {

// The whole content of the file at `path`. The error names the step that
// failed ("open PATH" or "read PATH") with the system's reason.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace torvexauth::internal
