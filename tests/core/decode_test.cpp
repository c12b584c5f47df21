// The decoder every reader shares: provider answers and the credentials file.
#include <gtest/gtest.h>

#include "core/json_decode.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

// An Error converts to true when it holds an error; the kind is told apart only by the opening
// words of its text.
bool isSyntaxError(const Error& e) {
    return e && e.text().starts_with("JSON syntax error");
}
bool isMismatch(const Error& e) {
    return e && e.text().starts_with("JSON type mismatch");
}

// The result a case expects; got is compared with expected in every kind, so each case also fixes
// what was filled around an error.
enum class Outcome { Ok, Mismatch, Syntax };

struct TokenCase {
    const char* name;
    const char* json;
    Outcome outcome;
    PKCEResponse expected;
};

class PKCEDecodeTest : public testing::TestWithParam<TokenCase> {};

// Decodes into a default-constructed PKCEResponse and compares the whole record, so fields the
// JSON doesn't fill must keep their defaults.
TEST_P(PKCEDecodeTest, FillsWhatFits) {
    const TokenCase& c = GetParam();
    PKCEResponse got;
    const Error err = decodeJSON(c.json, got);
    switch (c.outcome) {
        case Outcome::Ok:
            EXPECT_FALSE(err) << err.text();
            break;
        case Outcome::Mismatch:
            EXPECT_TRUE(isMismatch(err)) << err.text();
            break;
        case Outcome::Syntax:
            EXPECT_TRUE(isSyntaxError(err)) << err.text();
            break;
    }
    EXPECT_EQ(got, c.expected);
}

// id defaults to "i" because most cases send "id_token":"i".
PKCEResponse tokens(std::string access, std::int64_t expires, std::string id = "i") {
    PKCEResponse r;
    r.AccessToken = std::move(access);
    r.ExpiresIn = expires;
    r.IDToken = std::move(id);
    return r;
}

// The cases fix the decoder's rules: keys match in any letter case and the last member for a field
// in document order wins; unknown members are skipped; null leaves a field empty; an integer field
// takes only whole numbers within int64, so 3600.5, 1e3, "3600" and 2^63 mismatch while INT64_MAX
// and -5 fit; a mismatch leaves that field at its default and still fills the others; a list
// document is a mismatch; and text after the value, empty text or a cut-off value is a syntax
// error. Test names come from the case names.
INSTANTIATE_TEST_SUITE_P(
    Rules, PKCEDecodeTest,
    testing::Values(
        TokenCase{"ExactKeys", R"({"access_token":"a","expires_in":86400,"id_token":"i"})",
                  Outcome::Ok, tokens("a", 86400)},
        TokenCase{"KeyInOtherLetterCase", R"({"Access_Token":"a","ID_TOKEN":"i"})", Outcome::Ok,
                  tokens("a", 0)},
        TokenCase{"LaterMemberForTheSameFieldWins",
                  R"({"access_token":"exact","ACCESS_TOKEN":"fold"})", Outcome::Ok,
                  tokens("fold", 0, "")},
        // Members count in document order: the last one for a field wins,
        // also when a key comes back after another spelling of it.
        TokenCase{"RepeatedKeyLastWins",
                  R"({"access_token":"first","id_token":"i","access_token":"a"})", Outcome::Ok,
                  tokens("a", 0)},
        TokenCase{"RepeatedKeyAfterOtherCase",
                  R"({"access_token":"exact","ACCESS_TOKEN":"fold","access_token":"again"})",
                  Outcome::Ok, tokens("again", 0, "")},
        TokenCase{"UnknownKeysSkipped", R"({"access_token":"a","id_token":"i","x":[1,{"y":2}]})",
                  Outcome::Ok, tokens("a", 0)},
        TokenCase{"NullFillsNothing", "null", Outcome::Ok, {}},
        TokenCase{"NullMemberKeepsEmpty", R"({"access_token":null,"id_token":"i"})", Outcome::Ok,
                  tokens("", 0)},
        TokenCase{"WhiteSpaceAround", " \n\t{\"access_token\":\"a\",\"id_token\":\"i\"}\r\n ",
                  Outcome::Ok, tokens("a", 0)},
        TokenCase{"FractionInIntegerField",
                  R"({"access_token":"a","expires_in":3600.5,"id_token":"i"})", Outcome::Mismatch,
                  tokens("a", 0)},
        TokenCase{"ExponentInIntegerField",
                  R"({"access_token":"a","expires_in":1e3,"id_token":"i"})", Outcome::Mismatch,
                  tokens("a", 0)},
        TokenCase{"IntegerBeyond64Bits",
                  R"({"access_token":"a","expires_in":9223372036854775808,"id_token":"i"})",
                  Outcome::Mismatch, tokens("a", 0)},
        TokenCase{"LargestInteger",
                  R"({"access_token":"a","expires_in":9223372036854775807,"id_token":"i"})",
                  Outcome::Ok, tokens("a", INT64_MAX)},
        TokenCase{"NegativeInteger", R"({"access_token":"a","expires_in":-5,"id_token":"i"})",
                  Outcome::Ok, tokens("a", -5)},
        TokenCase{"TextInIntegerField",
                  R"({"access_token":"a","expires_in":"3600","id_token":"i"})", Outcome::Mismatch,
                  tokens("a", 0)},
        TokenCase{"NumberInTextFieldRestStillFilled",
                  R"({"access_token":7,"expires_in":60,"id_token":"i"})", Outcome::Mismatch,
                  tokens("", 60)},
        TokenCase{"DocumentIsAList", R"(["access_token"])", Outcome::Mismatch, {}},
        TokenCase{"TrailingText", R"({"access_token":"a"} {})", Outcome::Syntax, {}},
        TokenCase{"EmptyText", "", Outcome::Syntax, {}},
        TokenCase{"HTMLPage", "<html><body>502 Bad Gateway</body></html>", Outcome::Syntax, {}},
        TokenCase{"Truncated", R"({"access_token":"a")", Outcome::Syntax, {}}),
    [](const auto& info) { return info.param.name; });

// RefreshResponse keeps ExpiresIn as text, so the number 86400 mismatches; that field stays empty
// while the four text members around it are still filled.
TEST(DecodeTest, RefreshAnswerKeepsEverythingButNumericExpiry) {
    RefreshResponse got;
    const Error err = decodeJSON(
        R"({"access_token":"a","expires_in":86400,"id_token":"i","scope":"s","token_type":"Bearer"})",
        got);
    ASSERT_TRUE(isMismatch(err));
    // The message must let a person find the member and the type.
    EXPECT_NE(err.text().find("\"expires_in\""), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("a whole number"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("expected a text"), std::string::npos) << err.text();
    EXPECT_EQ(got.ExpiresIn, "");
    EXPECT_EQ(got.AccessToken, "a");
    EXPECT_EQ(got.IDToken, "i");
    EXPECT_EQ(got.Scope, "s");
    EXPECT_EQ(got.TokenType, "Bearer");
}

// Both "scope" and "expires_in" are mistyped; only the first in document order is named, and the
// later "error" member is still filled.
TEST(DecodeTest, ReportsTheFirstMismatchOnly) {
    PKCEResponse got;
    const Error err = decodeJSON(R"({"scope":1,"expires_in":"x","error":"e"})", got);
    ASSERT_TRUE(isMismatch(err));
    EXPECT_NE(err.text().find("\"scope\""), std::string::npos) << err.text();
    EXPECT_EQ(got.Error, "e");
}

// The JSON member "interval" is stored in the field named Internal.
TEST(DecodeTest, DeviceIntervalGoesToInternal) {
    DeviceCodeResponse got;
    ASSERT_FALSE(decodeJSON(R"({"device_code":"d","user_code":"ABCD-EFGH","interval":5})", got));
    EXPECT_EQ(got.Internal, 5);
    EXPECT_EQ(got.UserCode, "ABCD-EFGH");
}

// "id_token" fills Token, whose "user" fills Name and whose "exp" keeps a fraction as a double;
// "pkce_response" fills Pkce; the unknown "extra" object is skipped.
TEST(DecodeTest, NestedRecordsOfTheCredentialsFile) {
    TorvexTokenFormat got;
    const Error err = decodeJSON(R"({
        "updated": "2024-05-01T10:00:00+02:00",
        "id_token": {"email": "a@b.c", "exp": 1.5e9, "email_verified": true, "user": "A B"},
        "pkce_response": {"access_token": "at", "expires_in": 60},
        "extra": {"kept": false}
    })",
                                 got);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(got.Token.has_value());
    EXPECT_EQ(got.Token->Email, "a@b.c");
    EXPECT_DOUBLE_EQ(got.Token->Exp, 1.5e9);
    EXPECT_TRUE(got.Token->Email_verified);
    EXPECT_EQ(got.Token->Name, "A B");
    ASSERT_TRUE(got.Pkce.has_value());
    EXPECT_EQ(got.Pkce->AccessToken, "at");
    EXPECT_EQ(got.Pkce->ExpiresIn, 60);
}

// A nested record stays absent when its member is missing or null; given a text instead of an
// object it also stays absent, a mismatch is reported and the later "updated" is still filled.
TEST(DecodeTest, NestedRecordAbsentNullOrMistyped) {
    TorvexTokenFormat got;
    EXPECT_FALSE(decodeJSON(R"({"updated":"u","id_token":null})", got));
    EXPECT_FALSE(got.Token.has_value());
    EXPECT_FALSE(got.Pkce.has_value());

    TorvexTokenFormat mistyped;
    const Error err = decodeJSON(R"({"pkce_response":"tokens","updated":"u"})", mistyped);
    EXPECT_TRUE(isMismatch(err)) << err.text();
    EXPECT_FALSE(mistyped.Pkce.has_value());
    EXPECT_EQ(mistyped.Updated, "u");
}

// A mismatch inside a nested record names the member by its dotted path, and the record is still
// created with its other members, like "scope", filled.
TEST(DecodeTest, MismatchInsideNestedRecordNamesItsPath) {
    TorvexTokenFormat got;
    const Error err = decodeJSON(R"({"pkce_response":{"expires_in":"soon","scope":"s"}})", got);
    ASSERT_TRUE(isMismatch(err));
    EXPECT_NE(err.text().find("\"pkce_response.expires_in\""), std::string::npos) << err.text();
    ASSERT_TRUE(got.Pkce.has_value());
    EXPECT_EQ(got.Pkce->Scope, "s");
}

// Trailing text is ignored here, unlike the TrailingText case in default mode, but an empty text
// is still a syntax error.
TEST(DecodeTest, FirstValueModeIgnoresWhatFollows) {
    PKCEResponse got;
    EXPECT_FALSE(decodeJSON(R"({"scope":"s"} trailing <html>)", got, JSONInput::FirstValue));
    EXPECT_EQ(got.Scope, "s");

    PKCEResponse none;
    EXPECT_TRUE(isSyntaxError(decodeJSON("", none, JSONInput::FirstValue)));
}

}  // namespace
}  // namespace torvexauth::test
