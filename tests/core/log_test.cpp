/*
 * Checks that logLine writes to standard error a 20-character "YYYY/MM/DD HH:MM:SS " stamp, then
 * the message with exactly one line feed at its end.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/log.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

TEST(LogTest, PrefixAndSingleLineFeed) {
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    struct Case {
        const char* message;
        const char* body;
    };
    const Case cases[] = {
        {"Token refresh failed: x\n", "Token refresh failed: x\n"},
        {"no line feed", "no line feed\n"},
        {"", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        logLine(c.message);
        const std::string out = testing::internal::GetCapturedStderr();
        // Asserting the length first stops the substr calls below from running on output shorter
        // than the stamp.
        ASSERT_GE(out.size(), 20u);
        EXPECT_TRUE(std::regex_match(out.substr(0, 20), stamp)) << out;
        // A message already ending in a line feed gets no second one, and an empty message becomes
        // a bare line feed.
        EXPECT_EQ(out.substr(20), c.body);
    }
}

}  // namespace
}  // namespace torvexauth::test
