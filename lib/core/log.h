#pragma once

#include <string_view>

namespace torvexauth::internal {

// Writes "YYYY/MM/DD HH:MM:SS <message>" in local time to standard error,
// adding a line feed when the message does not end in one. Control
// characters in the message are replaced (see terminalSafe).
void logLine(std::string_view message);

}  // namespace torvexauth::internal
