// Text from the network (provider answers, token claims) made safe to print
// on a terminal, where control characters would otherwise let the sender
// move the cursor, rewrite earlier lines or change the terminal's settings.
#pragma once

#include <string>
#include <string_view>

namespace torvexauth::internal {

// `text` with every character that could steer a terminal replaced by U+FFFD:
// ESC and the other C0 controls (line feed, tab, and a carriage return right
// before a line feed stay), DEL, the C1 controls U+0080..U+009F, and every
// byte that is not part of valid UTF-8.
std::string terminalSafe(std::string_view text);

}  // namespace torvexauth::internal
