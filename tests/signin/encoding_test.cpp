// The pieces of the browser sign-in that need no network: base64url, the PKCE
// verifier and challenge, the authorization URL, the browser choice, the
// headline and the content-type sniffing of the callback pages.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/settings.h"
#include "signin/browser.h"
#include "signin/browser_flow.h"
#include "signin/callback_pages.h"
#include "signin/pkce_flow.h"
#include "test_namespace.h"
#include "torvexauth/pkce.h"

namespace torvexauth::test {
namespace {

// One row of the encoding table: a label that SCOPED_TRACE shows on failure, the raw input octets,
// and the expected text, which never carries "=" padding.
struct EncodeCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Unpadded output is four characters per three octets, with a shorter last group. For example,
// "fo" is 16 bits: two full sextets plus four leftover bits make a third character, so the result
// is "Zm8" with no "=" after it.
TEST(Base64URLEncode, KnownValues) {
    // The zero-octet row is built with an explicit length, because a plain literal would end at
    // its first zero; its 16 bits give three characters, "AAA".
    const EncodeCase cases[] = {
        {"empty", "", ""},
        {"one octet", "f", "Zg"},
        {"two octets", "fo", "Zm8"},
        {"three octets", "foo", "Zm9v"},
        {"four octets", "foob", "Zm9vYg"},
        {"six octets", "foobar", "Zm9vYmFy"},
        {"url alphabet", std::string("\xfb\xff\xbf", 3), "-_-_"},
        {"zero octets kept", std::string("\0\0", 2), "AAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64URLEncode(c.input), c.expected);
    }
}

TEST(Base64URLEncode, ThirtyTwoOctetsGiveFortyThreeCharacters) {
    // The fill values are 0, 51, 102, 153, 204 and 255: six runs that cover both ends of the octet
    // range.
    for (int fill = 0; fill < 256; fill += 51) {
        SCOPED_TRACE(fill);
        const std::string encoded = base64URLEncode(std::string(32, static_cast<char>(fill)));
        // 32 octets are 256 bits, which make 42 full sextets plus 4 bits for a 43rd character;
        // padding would have added one "=".
        EXPECT_EQ(encoded.size(), 43u);
        // None of the standard alphabet's '+' or '/' may appear, and no '=' pad either.
        EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
    }
}

// RFC 7636, appendix B.
TEST(PKCE, ChallengeOfTheRfcExample) {
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                    125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    // The cast is needed because std::string holds char; taking the length from sizeof keeps all
    // 32 octets.
    const std::string verifier =
        base64URLEncode(std::string(reinterpret_cast<const char*>(octets), sizeof octets));
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    // challengeDigest returns the raw digest and the encoding is a separate step; the S256
    // challenge is the base64url text of the digest of the verifier's characters.
    EXPECT_EQ(base64URLEncode(challengeDigest(verifier)),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Sixteen verifiers must each be 43 characters from the URL-safe alphabet, and no two may be
// equal; a repeat would leave the set with fewer than 16 entries.
TEST(PKCE, VerifiersAreFreshAndWellFormed) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::string verifier = makeCodeVerifier();
        // ASSERT stops here, because the alphabet check means little on a verifier of the wrong
        // length.
        ASSERT_EQ(verifier.size(), 43u);
        EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789-_"),
                  std::string::npos);
        seen.insert(verifier);
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(PKCE, AuthorizationURLHasTheFixedOrderAndEncoding) {
    const std::string digest = challengeDigest("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    // The parameters appear sorted by name. Reserved characters in the audience are
    // percent-encoded and the space becomes '+', so "a=b c" turns into "a%3Db+c".
    const std::string expected =
        std::string(ProviderBaseURL) +
        "/authorize?audience=https%3A%2F%2Fapi.example%2Fapi%2Fv1%3Fa%3Db+c&client_id=" +
        std::string(ClientID) +
        "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
        "&code_challenge_method=S256"
        "&redirect_uri=http%3A%2F%2Flocalhost%3A9092%2Foauth%2Fcallback"
        "&response_type=code"
        "&scope=email+openid+profile+user_metadata+torvex%3Aapi+offline_access";
    // A settings build with another scope identifier fails here with a clear message, rather than
    // with a long mismatch of URLs.
    ASSERT_EQ(ScopeApiIdentifier, "torvex:api") << "the expected text assumes the test settings";
    EXPECT_EQ(torvexauth::authorizationURL(digest, "https://api.example/api/v1?a=b c"), expected);
}

TEST(PKCE, ChallengeParameterIsAlwaysFortyThreeSafeCharacters) {
    for (int i = 0; i < 8; ++i) {
        const std::string url =
            torvexauth::authorizationURL(challengeDigest(makeCodeVerifier()), "aud");
        // 15 is the length of "code_challenge="; the value runs from there up to the next '&'.
        const auto start = url.find("code_challenge=") + 15;
        const std::string challenge = url.substr(start, url.find('&', start) - start);
        SCOPED_TRACE(challenge);
        EXPECT_EQ(challenge.size(), 43u);
        // A '%' would show that the challenge held characters that needed escaping.
        EXPECT_EQ(challenge.find_first_of("=+/%"), std::string::npos);
    }
}

// Only an unset, empty, or exact lower-case "none" value yields no browser, which means the device
// flow. Any other case or spacing is a program name and is taken whole, options included;
// "default" runs xdg-open.
TEST(BrowserChoice, ComparedExactly) {
    struct Case {
        const char* name;
        const char* value;
        bool device;
        std::string program;
    };
    const Case cases[] = {
        {"unset", nullptr, true, ""},
        {"empty", "", true, ""},
        {"none", "none", true, ""},
        {"None is a program", "None", false, "None"},
        {"NONE is a program", "NONE", false, "NONE"},
        {"leading space is a program", " none", false, " none"},
        {"default", "default", false, "xdg-open"},
        {"name with options is one name", "firefox --private", false, "firefox --private"},
        {"path", "/opt/browser/bin/run", false, "/opt/browser/bin/run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = chooseBrowser(c.value);
        ASSERT_EQ(!choice.has_value(), c.device);
        if (!choice) continue;
        EXPECT_EQ(choice->program, c.program);
        // shownName is always the raw value, even when the program differs from it, as it does for
        // "default".
        EXPECT_EQ(choice->shownName, c.value);
    }
}

// The headline is wrapped in the yellow colour code and the reset code only when the flag is true;
// the name is shown in brackets exactly as it was passed.
TEST(Headline, YellowOnlyWhenAsked) {
    EXPECT_EQ(browserHeadline("default", false),
              "\nYour [default] browser should now be opening:\n");
    EXPECT_EQ(browserHeadline("None", true),
              "\x1b[33m\nYour [None] browser should now be opening:\x1b[0m\n");
}

// Leading white space is skipped. A recognised tag counts as HTML only when it is complete, so
// "<pre>" and a cut-off "<html" are plain text. Control octets mark the content as binary, but
// only within the first 512 octets.
TEST(ContentType, SniffedFromTheFirstOctets) {
    const struct {
        const char* name;
        std::string content;
        const char* type;
    } cases[] = {
        {"empty", "", "text/plain; charset=utf-8"},
        {"doctype", "<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
        {"lower case tag after white space", " \r\n\t<html lang=en>", "text/html; charset=utf-8"},
        {"paragraph", "<p>hi</p>", "text/html; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"tag without terminator", "<pre>", "text/plain; charset=utf-8"},
        {"tag cut off", "<html", "text/plain; charset=utf-8"},
        {"plain text", "Signed in.\n", "text/plain; charset=utf-8"},
        {"utf-8 text", "Anmeldung abgeschlossen \xc3\xa4", "text/plain; charset=utf-8"},
        {"binary", std::string("PK\x03\x04", 4), "application/octet-stream"},
        {"binary after 512 octets ignored", std::string(512, 'a') + '\x01',
         "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detectContentType(c.content), c.type);
    }
}

// Both shipped pages must be found, sniff as HTML, mention the terminal, and contain no "http"
// text; a name that is not shipped gives an error.
TEST(ContentType, ShippedPagesAreHTML) {
    for (const char* page : {"sso_complete.html", "sso_failed.html"}) {
        SCOPED_TRACE(page);
        const auto content = templates().lookup(page);
        // ASSERT keeps the value from being read after a failed lookup.
        ASSERT_FALSE(content.err) << content.err.text();
        EXPECT_EQ(detectContentType(content.value), "text/html; charset=utf-8");
        EXPECT_NE(content.value.find("terminal"), std::string::npos);
        EXPECT_EQ(content.value.find("http"), std::string::npos) << "no outside resources";
    }
    EXPECT_TRUE(templates().lookup("missing.html").err);
}

}  // namespace
}  // namespace torvexauth::test
