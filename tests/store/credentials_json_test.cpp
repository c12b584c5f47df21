// The credentials file's text, byte for byte: other tools read it, so the
// layout, escaping and number spelling are checked against literal fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json_text.h"
#include "store/credentials_file.h"
#include "store/credentials_json.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

using torvexauth::IDToken;
using torvexauth::PKCEResponse;
using torvexauth::TorvexTokenFormat;
using torvexauth::internal::appendJSONReal;
using torvexauth::internal::appendJSONString;
using torvexauth::internal::decodeCredentials;
using torvexauth::internal::encodeCredentials;

// One fixture used in both directions: the record to write and the exact text it must become. The
// instantiation turns `name` into the test's name, so it must be unique and made of letters,
// digits and underscores.
struct LayoutCase {
    const char* name;
    TorvexTokenFormat record;
    const char* expected;
};

// Every field but Updated keeps its default. The fixture shows that Email is written even when
// empty, that the other empty top-level texts are left out, and that Token and Pkce left unset add
// no nested block.
TorvexTokenFormat onlyUpdated() {
    TorvexTokenFormat r;
    r.Updated = "2024-05-01T10:00:00+02:00";
    return r;
}

// Top-level texts empty (so left out), nested records partly empty (so kept).
TorvexTokenFormat nestedWithEmptyTexts() {
    // Iat carries .25 so the fixture checks that a fractional claim time is written with its
    // fraction, while Exp is written with none.
    TorvexTokenFormat r;
    r.Updated = "2024-05-01T10:00:00Z";
    r.Email = "a@b.c";
    // The aggregate's field order is the order the keys are written in: email, exp, aud,
    // email_verified, iat, iss, sub, user.
    r.Token = IDToken{"a@b.c",       1714557600,        "aud",     true,
                      1714554000.25, "https://issuer/", "auth0|1", "Tom & Jerry"};
    // The three empty texts at the end are still written as "" inside pkce_response, unlike empty
    // top-level texts.
    r.Pkce = PKCEResponse{"at", 86400, "h.p.s", "openid", "Bearer", "", "", ""};
    return r;
}

// Every top-level text set, nested records present but empty.
TorvexTokenFormat everyTopLevelField() {
    // The aggregate's field order is the order the keys are written in, so "First Torvex api"
    // lands under "alias" and the fifth value "at" under "token".
    TorvexTokenFormat r{"u",      "First Torvex api", "e",       "rt",          "at",
                        "Bearer", "https://api/",     IDToken{}, PKCEResponse{}};
    return r;
}

// A fixture text must be exactly what the encoder emits, since it is also fed to the decoder:
// four-space indents, ": " after each key, and no trailing newline.
const LayoutCase kLayoutCases[] = {
    {"OnlyUpdated", onlyUpdated(), R"({
    "updated": "2024-05-01T10:00:00+02:00",
    "email": ""
})"},
    {"EmptyTextsOmittedNestedKeepAll", nestedWithEmptyTexts(), R"({
    "updated": "2024-05-01T10:00:00Z",
    "email": "a@b.c",
    "id_token": {
        "email": "a@b.c",
        "exp": 1714557600,
        "aud": "aud",
        "email_verified": true,
        "iat": 1714554000.25,
        "iss": "https://issuer/",
        "sub": "auth0|1",
        "user": "Tom \u0026 Jerry"
    },
    "pkce_response": {
        "access_token": "at",
        "expires_in": 86400,
        "id_token": "h.p.s",
        "scope": "openid",
        "token_type": "Bearer",
        "refresh_token": "",
        "error": "",
        "error_description": ""
    }
})"},
    {"EveryTopLevelField", everyTopLevelField(), R"({
    "updated": "u",
    "alias": "First Torvex api",
    "email": "e",
    "refresh_token": "rt",
    "token": "at",
    "auth_scheme": "Bearer",
    "endpoint": "https://api/",
    "id_token": {
        "email": "",
        "exp": 0,
        "aud": "",
        "email_verified": false,
        "iat": 0,
        "iss": "",
        "sub": "",
        "user": ""
    },
    "pkce_response": {
        "access_token": "",
        "expires_in": 0,
        "id_token": "",
        "scope": "",
        "token_type": "",
        "refresh_token": "",
        "error": "",
        "error_description": ""
    }
})"},
};

class LayoutTest : public testing::TestWithParam<LayoutCase> {};

// encodeCredentials returns the text together with an error that converts to true on failure.
// err.text() gives its message for the assertion output.
TEST_P(LayoutTest, WritesExactText) {
    const auto [text, err] = encodeCredentials(GetParam().record);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(text, GetParam().expected);
}

// decodeCredentials fills `back` in place and returns an error that is false on success. The
// comparison goes through TorvexTokenFormat's operator==, nested records included.
TEST_P(LayoutTest, ReadsBackAsTheSameRecord) {
    TorvexTokenFormat back;
    ASSERT_FALSE(decodeCredentials(GetParam().expected, back));
    EXPECT_EQ(back, GetParam().record);
}

// The lambda supplies each case's test name, e.g. Records/LayoutTest.WritesExactText/OnlyUpdated.
INSTANTIATE_TEST_SUITE_P(Records, LayoutTest, testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return info.param.name; });

TEST(EscapeTest, StringsAreEscapedByTheTable) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", R"("plain text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/", "\"\x7f/\""},
        {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
        {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},
        {"caf\u00e9 \u20ac \U0001F600 \U0010FFFF", "\"caf\u00e9 \u20ac \U0001F600 \U0010FFFF\""},
        {"\uFFFD", "\"\uFFFD\""},                               // a real U+FFFD stays itself
        {"a\x80z", R"("a\ufffdz")"},                            // stray continuation byte
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
        {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xF5\xFF", R"("\ufffd\ufffd")"},                      // never-valid lead bytes
        {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
        {"\xE2\x82x\u00e9", "\"\\ufffd\\ufffdx\u00e9\""},       // cut short, then valid
    };
    // Every case runs inside one test, so the trace prints the offending input bytes with each
    // failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        std::string out;
        // out starts empty, so it ends up holding only the quoted literal.
        appendJSONString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// Each value must be written with the shortest digits that read back as the same double. Values
// from 1e-6 up to below 1e21 use plain notation; the rest use an exponent. For example, 2^60 has
// the shortest digits 1152921504606847, which are padded with zeros to its 19-digit integer part.
TEST(RealTest, ShortestFormWithExponentOutsidePlainRange) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1714557600.0, "1714557600"},
        {1714557600.5, "1714557600.5"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e-6, "0.000001"},
        {1.5e-6, "0.0000015"},
        {1e-7, "1e-7"},
        {-2.5e-8, "-2.5e-8"},
        {1.23456789e-7, "1.23456789e-7"},
        {1e20, "100000000000000000000"},
        {999999999999999868928.0, "999999999999999900000"},
        {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, padded
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        ASSERT_FALSE(appendJSONReal(out, c.value));
        EXPECT_EQ(out, c.text);
        // Reading back with strtod must give the same value. signbit also checks that -0 keeps its
        // sign, which == cannot tell, since -0.0 == 0.0.
        const double back = std::strtod(out.c_str(), nullptr);
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    }
}

// A single NaN or infinite Iat makes the whole encoding fail with empty text, not a partial
// record.
TEST(RealTest, NonFiniteClaimTimeFailsTheWholeEncoding) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (const double value : bad) {
        SCOPED_TRACE(value);
        TorvexTokenFormat record = onlyUpdated();
        // Token is set to a default IDToken first, so that Token-> reaches an existing record.
        record.Token = IDToken{};
        record.Token->Iat = value;
        const auto [text, err] = encodeCredentials(record);
        EXPECT_TRUE(err);
        EXPECT_EQ(text, "");
    }
}

// Whatever the record holds (short of invalid UTF-8, which is replaced on
// purpose), writing and reading gives it back.
TEST(RoundTripTest, RecordWithAwkwardValuesComesBackEqual) {
    // The values exercise the escapes and number forms checked above: quotes, backslashes, control
    // bytes, '<', '>' and '&', U+2028/U+2029, a character outside the BMP, 1e-7 and 1e21 in
    // exponent form, and the smallest int64 for expires_in.
    TorvexTokenFormat record{
        "2024-05-01T10:00:00-07:00",
        "al\"ias\\",
        "\u00e9l\u00e8ve@ex.com",
        "r\nt",
        "<token>&",
        "\x01\x1f\t",
        "\u2028\u2029",
        IDToken{"e", 1e-7, "a", true, 1e21, "\U0001F600", "s", "N & M"},
        PKCEResponse{"at", std::numeric_limits<std::int64_t>::min(), "i", "s", "t", "r", "", "d"}};
    const auto [text, err] = encodeCredentials(record);
    ASSERT_FALSE(err) << err.text();
    TorvexTokenFormat back;
    ASSERT_FALSE(decodeCredentials(text, back));
    EXPECT_EQ(back, record);
}

}  // namespace
}  // namespace torvexauth::test
