// Reading a small file whole, with plain system calls: a C++ file stream
// would bring the locale machinery into the program, and with it pages and
// start-up work that every run pays for.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "torvexauth/error.h"

namespace torvexauth::internal {

// The whole content of the file at `path`. The error names the step that
// failed ("open PATH" or "read PATH") with the system's reason.
Result<std::string> readWholeFile(const std::string& path);

// What `fd` holds from its position to its end, but no more than `maxBytes`:
// a reader with a limit of its own needs only one byte past it to refuse a
// text, and reading on would only fill memory. A failed read is "read PATH"
// with the system's reason.
Result<std::string> readToEnd(int fd, const std::string& path,
                              std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

}  // namespace torvexauth::internal
