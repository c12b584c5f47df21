#pragma once

#include <string>

namespace torvexauth {

// Completes the process environment from a dotenv file: KEY=VALUE lines, an
// optional leading "export", "#" comments, values in single quotes (taken as
// written) or double quotes (with \n, \r, \t, \", \\ escapes). Every entry
// replaces a variable of the same name. A missing file or one with any
// malformed line changes nothing and reports nothing; the result tells whether
// the file was applied.
bool loadDotEnv(const std::string& path = ".env");

}  // namespace torvexauth
