// Which browser the sign-in opens, and launching it.
#pragma once

#include <optional>
#include <string>

namespace torvexauth::internal {

struct BrowserChoice {
    std::string program;    // run with the URL as its only argument
    std::string shownName;  // put between the brackets of the headline
};

// The choice that a value of TORVEX_BROWSER (null when unset) makes. No value
// means the device flow. The value is compared exactly: "None" or " none" is a
// program name, and a name is never split at spaces.
std::optional<BrowserChoice> chooseBrowser(const char* value);

// Starts `program` (looked up on the executable search path when it holds no
// "/") with `argument` as its only argument, its standard streams on the null
// device and no other descriptor, every signal at its default action, without
// a shell. Returns at once: the program runs on as a detached
// grandchild, so it is never waited for and never left as a zombie. Failures
// are deliberately silent; the caller prints the URL for the user instead.
void launchDetached(const std::string& program, const std::string& argument);

}  // namespace torvexauth::internal
