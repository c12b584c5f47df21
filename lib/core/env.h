// Reading the process environment.
#pragma once

#include <string>

namespace torvexauth::internal {

// The variable's value; empty when it is unset.
std::string envOrEmpty(const char* name);

// Colour and other escape sequences are wanted unless "NO_COLOR" is set to a
// non-empty value or "TERM" is "dumb". Whether the stream is a terminal is
// the caller's to check.
bool colourWanted();

}  // namespace torvexauth::internal
