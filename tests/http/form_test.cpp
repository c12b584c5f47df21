/*
 * Pins the exact bytes produced by form encoding, JSON string escaping and the refresh-grant body.
 * Each table is walked with SCOPED_TRACE, so a failing case names its input.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json_text.h"
#include "http/form.h"
#include "http/provider_requests.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

// ASCII letters, digits and -_.~ pass through and a space becomes +. Every other byte, including
// NUL, 0x7F, 0xFF and *!'(), becomes % followed by two upper-case hex digits.
TEST(FormEncode, EscapesEachByteByTheFormRules) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b", "a+b"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
        {"https://x.test/cb?y=1", "https%3A%2F%2Fx.test%2Fcb%3Fy%3D1"},
        {"\xC3\xA9", "%C3%A9"},  // bytes of UTF-8, upper-case hex
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"*!'()", "%2A%21%27%28%29"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(formEscape(c.in), c.out);
    }
}

// Keys sort by raw byte value, so upper-case Zeta comes first and the UTF-8 key, whose first byte
// is 0xC3, comes last. The two client_id pairs keep their input order, and an empty list encodes
// to an empty string.
TEST(FormEncode, OrdersKeysByByteAndKeepsTheOrderOfEqualKeys) {
    EXPECT_EQ(
        formEncode({{"scope", "openid email"},
                    {"audience", "https://api"},
                    {"Zeta", "1"},
                    {"\xC3\xA9", "2"},
                    {"client_id", "a"},
                    {"client_id", "b"}}),
        "Zeta=1&audience=https%3A%2F%2Fapi&client_id=a&client_id=b&scope=openid+email&%C3%A9=2");
    EXPECT_EQ(formEncode({}), "");
}

TEST(JSONText, EscapesOnlyWhatCouldLeaveTheString) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"v1.MRnB-dp_Ig~8", "v1.MRnB-dp_Ig~8"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"line\nbreak\t", "line\\nbreak\\t"},
        {std::string("\x01", 1), "\\u0001"},
        {"<&>", "\\u003c\\u0026\\u003e"},
        {"\xFF", "\\ufffd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(jsonEscape(c.in), c.out);
        std::string appended = "x";
        appendJSONStringContent(appended, c.in);
        EXPECT_EQ(appended, "x" + c.out);
    }
}

// The body keeps a fixed layout with uneven spacing. The second call shows that quotes inside a
// token are escaped, so the token stays one string value and the object still holds a single
// grant_type.
TEST(RefreshGrantBody, IsTheTemplateForRealTokensAndStaysOneObjectForHostileOnes) {
    EXPECT_EQ(refreshGrantBody("Client0123", "v1.Mr-x_y~z"),
              "{\n    \"grant_type\":\"refresh_token\",\n    \"client_id\": \"Client0123\",\n"
              "    \"refresh_token\": \"v1.Mr-x_y~z\"\n  }");
    EXPECT_EQ(refreshGrantBody("c", "t\", \"grant_type\": \"password"),
              "{\n    \"grant_type\":\"refresh_token\",\n    \"client_id\": \"c\",\n"
              "    \"refresh_token\": \"t\\\", \\\"grant_type\\\": \\\"password\"\n  }");
}

}  // namespace
}  // namespace torvexauth::test
