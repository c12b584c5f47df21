/*
 * Checks how an error kind turns its camel-case name into lowercase words, and how an Error builds
 * its text from a kind, an optional annotation, plain text or a system error number. An Error is
 * true whenever it holds a kind or plain text, and false with empty text and a null kind when
 * default-built.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "test_namespace.h"
#include "torvexauth/error.h"

namespace torvexauth::test {
namespace {

TEST(ErrorKindTest, WordsComeFromTheName) {
    EXPECT_EQ(authorizationError.words(), "authorization error");
    EXPECT_EQ(refreshError.words(), "refresh error");
    EXPECT_EQ(tokenInvalidError.words(), "token invalid error");
    EXPECT_EQ(tokenIssuedAtError.words(), "token issued at error");
}

// Worked through: in "badJWTHeaderError" the H follows a capital but comes before a lowercase
// letter, so a word starts there, giving "jwt" then "header". In "lastA" the final capital starts
// no word.
TEST(ErrorKindTest, CapitalsBetweenCapitalsStayInTheirWord) {
    // The rule keeps acronyms together and never splits at the first or last letter.
    EXPECT_EQ(ErrorKind("badJWTHeaderError").words(), "bad jwt header error");
    EXPECT_EQ(ErrorKind("XError").words(), "x error");
    EXPECT_EQ(ErrorKind("lastA").words(), "lasta");
}

TEST(ErrorTest, NoErrorIsFalseAndSilent) {
    const Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.text(), "");
    EXPECT_EQ(none.kind(), nullptr);
}

// The kind's words and the annotation are joined with ": " only when the annotation is non-empty.
// The percent case shows the annotation is copied as it is and never used as a format string.
TEST(ErrorTest, Texts) {
    struct Case {
        const char* name;
        Error error;
        const char* text;
    };
    const Case cases[] = {
        {"kind alone", Error(tokenIssuedAtError), "token issued at error"},
        {"empty annotation", Error(refreshError, ""), "refresh error"},
        {"annotation", Error(refreshError, "Unable to perform POST request to Auth0"),
         "refresh error: Unable to perform POST request to Auth0"},
        {"percent stays", Error(authorizationError, "100%s done %d"),
         "authorization error: 100%s done %d"},
        {"plain", Error::plain("Something went wrong"), "Something went wrong"},
        {"plain empty text", Error::plain(""), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Even an Error built from empty plain text is expected to be true, so truth does not come
        // from the text.
        EXPECT_TRUE(c.error);
        EXPECT_EQ(c.error.text(), c.text);
    }
}

TEST(ErrorTest, KindIsTheSharedValue) {
    const Error e(tokenInvalidError, "Token is expired");
    // The kind is compared by address: an Error points at the one shared kind object instead of
    // holding a copy.
    EXPECT_EQ(e.kind(), &tokenInvalidError);
    EXPECT_EQ(e.annotation(), "Token is expired");
    EXPECT_EQ(Error::plain("x").kind(), nullptr);
}

TEST(ErrorTest, SystemErrorCarriesTheSystemText) {
    const Error e = Error::system(ENOENT, "open /nowhere/credentials.db");
    EXPECT_TRUE(e);
    // The system's message for ENOENT follows the given context after ": ".
    EXPECT_EQ(e.text(), "open /nowhere/credentials.db: No such file or directory");
}

}  // namespace
}  // namespace torvexauth::test
