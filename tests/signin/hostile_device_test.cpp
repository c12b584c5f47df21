// Device answers built to hurt, from the stand-in over HTTPS: escape
// sequences in what is printed, answers that cannot be used, nesting and
// width meant for the decoder. Each run ends the process, so each runs in a
// child; what it printed is compared whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "child_process.h"
#include "core/process_end.h"
#include "provider_fixture.h"
#include "signin/device_flow.h"

namespace torvexauth::internal::test {
namespace {

using standin::CannedAnswer;

// The three UTF-8 octets of the replacement character that each control character becomes in the
// printed text.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The exact text printed before polling, with the URI and the code each on a line of their own.
std::string prompt(const std::string& uri, const std::string& code) {
    return "Please visit following URL from any device: \n" + uri +
           "\n\nAnd enter following user_code: \n" + code + "\n";
}

class HostileDevice : public ProviderTest {};

TEST_F(HostileDevice, AnswersThatCannotBeUsedOrMustBeShownClean) {
    // 100,000 opening brackets, far past the depth limit of 64, which the decoder must refuse
    // rather than descend into; the user_code after them is never reached.
    const std::string deep =
        "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + ",\"user_code\":\"U\"}";
    const struct {
        const char* name;
        std::string deviceCode;            // the 200 answer's body
        // nullopt means the device code answer must be rejected before any poll is sent.
        std::optional<CannedAnswer> poll;  // nullopt: no poll may be sent
        std::string output;
    } cases[] = {
        {"escape sequences in the prompt and the description",
         R"({"device_code":"d","user_code":"AB\u001b[2JCD\u009b","expires_in":900,)"
         R"("verification_uri":"https://localhost/\u001b]52;c;cm0gLXJm\u0007x","interval":5})",
         CannedAnswer::jsonError(403, "access_denied", "no\x1b[8m hid\rden"),
         prompt("https://localhost/" + R + "]52;c;cm0gLXJm" + R + "x", "AB" + R + "[2JCD" + R) +
             "Access denied: no" + R + "[8m hid" + R + "den\n"},
        {"poll answer that is no JSON, with controls",
         R"({"device_code":"d","user_code":"ABCD-EFGH","verification_uri":"https://v/"})",
         CannedAnswer::respond(502, "\x1b[31mBad gateway\x1b[0m", "text/html"),
         prompt("https://v/", "ABCD-EFGH") +
             "Error unmarshalling data, error: JSON syntax error: parse error at line 1, column "
             "1: syntax error while parsing value - invalid literal; last read: '<U+001B>'\n" +
             R + "[31mBad gateway" + R + "[0m\n"},
        {"no device_code", R"({"user_code":"U","verification_uri":"https://v/"})", std::nullopt,
         "The device code answer from Auth0 has no \"device_code\".\n"},
        {"empty user_code", R"({"device_code":"d","user_code":"","verification_uri":"https://v/"})",
         std::nullopt, "The device code answer from Auth0 has no \"user_code\".\n"},
        {"no verification_uri", R"({"device_code":"d","user_code":"U"})", std::nullopt,
         "The device code answer from Auth0 has no \"verification_uri\".\n"},
        {"100,000 nested lists", deep, std::nullopt,
         "Error unmarshalling data, error: JSON syntax error: nested deeper than 64 objects and "
         "lists\n" +
             deep + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearScript();
        provider().clearRequests();
        // The device code endpoint answers 200 with the case's body; clearing the script first
        // keeps an earlier case's poll answer out.
        provider().script("/oauth/device/code", CannedAnswer::respond(200, c.deviceCode));
        if (c.poll) provider().script("/oauth/token", *c.poll);

        // The flow ends the process, so it runs in a child; every case ends with status 1 and its
        // whole output is compared.
        const auto exit = deviceFlowInChild();
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.code, 1);
        EXPECT_EQ(exit.output, c.output);
        // A token request is sent only when a poll answer is scripted, and then exactly one.
        EXPECT_EQ(provider().requestsTo("/oauth/token").size(), c.poll ? 1u : 0u);
    }
}

}  // namespace
}  // namespace torvexauth::internal::test
