// ParseIDToken from end to end: tokens minted by the stand-in provider, its key
// set fetched over HTTPS, a fake clock moved only by the recorded waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "verify/id_token.h"
#include "verify_harness.h"

namespace torvexauth::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fake clock's starting time in whole seconds; every time claim below is set as an offset from
// it, so each case's outcome depends only on those offsets.
constexpr std::int64_t kNow = 1'700'000'000;
// A missing certificate comes back from the key lookup as an authorization error, yet ParseIDToken
// reports its text behind the token-invalid prefix, and the cases expect tokenInvalidError as the
// kind.
const std::string kNoCertificateRefusal = "token invalid error: " + kNoCertificate;

// The five lines of a clock that lags `difference` seconds behind "iat".
std::string lagNotice(std::int64_t iat, std::int64_t now) {
    // Difference is iat minus now, so iat kNow + 3 with now kNow prints 3 seconds; callers pass
    // whole seconds, which is why a 3.9-second lead is expected as kNow + 3.
    return "\nYour computer's clock appears to be a bit behind.\nIssued at:  " +
           std::to_string(iat) + "\nNow:        " + std::to_string(now) +
           "\nDifference: " + std::to_string(iat - now) + " seconds\n\nWaiting...\n\n";
}

// What a well-behaved token minted for the tests carries.
standin::TokenKnobs baseKnobs() {
    standin::TokenKnobs knobs;
    knobs.iat = standin::TimeClaim::at(kNow);
    // Valid for one hour from kNow, so only the cases that move exp or nbf reach the expiry tests.
    knobs.exp = standin::TimeClaim::at(kNow + 3600);
    return knobs;
}

// The issuer is the stand-in's, whose port is known only once it runs: see
// issuedByStandin.
IDToken expectedRecord(double iat, double exp) {
    // A default User holds the claims the provider writes into each token; Iss stays empty here.
    const standin::User user;
    IDToken record;
    record.Email = user.email;
    record.Exp = exp;
    record.Aud = std::string(ClientID);
    record.Email_verified = user.emailVerified;
    record.Iat = iat;
    record.Sub = user.sub;
    record.Name = user.name;
    return record;
}

// One row of the Verify table: knobs edits baseKnobs before minting, and either record is set for
// success, or errorText and kind are set for a refusal, in which case the value must be an empty
// IDToken.
struct VerifyCase {
    std::string name;
    std::function<void(standin::TokenKnobs&)> knobs;
    // Absent: success with this record. Present: the error's text.
    std::optional<IDToken> record = std::nullopt;
    std::string errorText = {};
    const ErrorKind* kind = nullptr;
    std::string out = {};  // what standard output shows
    // The waits the fake runtime recorded, compared in order and exactly.
    std::vector<milliseconds> sleeps = {};
    // When set, rewrites the minted token text before it is parsed, for damage the knobs cannot
    // express.
    std::function<std::string(const std::string&)> editToken = nullptr;
    // Extra movement of the fake clock on each wait; -2000 ms turns a 3 s wait into a 1 s advance.
    milliseconds drift{0};
};

// Lets GoogleTest print a failing case by its name alone, since the row's std::function members
// have no readable form.
void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

IDToken issuedByStandin(IDToken record) {
    // Iss must be the base URL with a trailing slash: the IssuerWithoutSlash case shows that the
    // bare URL is refused.
    record.Iss = SharedStandinTest::settings().providerBaseURL + "/";
    return record;
}

// The error text of a token the verification refuses as invalid.
std::string invalid(const std::string& annotation) {
    return "token invalid error: " + annotation;
}

// An iat three seconds ahead makes the verification print lagNotice and wait 3 s; cases combine it
// with another fault to show whether that fault is found before or after the wait.
const auto aheadBy3 = [](standin::TokenKnobs& k) { k.iat = standin::TimeClaim::at(kNow + 3); };

// A record with the claims of other types cleared.
IDToken withoutOtherTypes(IDToken record) {
    // Claims that decode to a JSON type other than the field's leave the field empty or false
    // instead of refusing the token.
    record.Email.clear();
    record.Email_verified = false;
    record.Name.clear();
    record.Sub.clear();
    return record;
}

std::vector<VerifyCase> verifyCases() {
    // Leaves baseKnobs unchanged.
    const auto usual = [](standin::TokenKnobs&) {};
    return {
        {.name = "IatThreeSecondsAheadWaitsThenSucceeds",
         .knobs = aheadBy3,
         .record = expectedRecord(kNow + 3, kNow + 3600),
         .out = lagNotice(kNow + 3, kNow),
         .sleeps = {seconds{3}}},
        {.name = "IatEqualToClockNoWait",
         .knobs = usual,
         .record = expectedRecord(kNow, kNow + 3600)},
        {.name = "IatBehindClockNoWait",
         .knobs = [](auto& k) { k.iat = standin::TimeClaim::at(kNow - 60); },
         .record = expectedRecord(kNow - 60, kNow + 3600)},
        {.name = "IatFractionCountsWholeSecondsAndIsKept",
         .knobs = [](auto& k) { k.iat = standin::TimeClaim::at(kNow + 3.9); },
         .record = expectedRecord(kNow + 3.9, kNow + 3600),
         .out = lagNotice(kNow + 3, kNow),
         .sleeps = {seconds{3}}},
        {.name = "NoIatNoWaitAndZero",
         .knobs = [](auto& k) { k.iat = standin::TimeClaim::absent(); },
         .record = expectedRecord(0, kNow + 3600)},
        {.name = "ExpEqualToClockIsValid",
         .knobs = [](auto& k) { k.exp = standin::TimeClaim::at(kNow); },
         .record = expectedRecord(kNow, kNow)},
        {.name = "ExpOneSecondPast",
         .knobs = [](auto& k) { k.exp = standin::TimeClaim::at(kNow - 1); },
         .errorText = invalid("Token is expired"),
         .kind = &tokenInvalidError},
        {.name = "ExpAndNbfFailingNbfWins",
         .knobs =
             [](auto& k) {
                 // Both time tests fail here; the reported error is the not-before one.
                 k.exp = standin::TimeClaim::at(kNow - 1);
                 k.nbf = standin::TimeClaim::at(kNow + 10);
             },
         .errorText = invalid("Token is not valid yet"),
         .kind = &tokenInvalidError},
        {.name = "ExpWholeSecondsZeroIsNotTested",
         .knobs = [](auto& k) { k.exp = standin::TimeClaim::at(0.5); },
         .record = expectedRecord(kNow, 0.5)},
        {.name = "Hs256WithMatchingKid",
         .knobs = [](auto& k) { k.alg = "HS256"; },
         .errorText = invalid("key is of invalid type for HS256"),
         .kind = &tokenInvalidError},
        {.name = "AlgNone",
         .knobs = [](auto& k) { k.alg = "none"; },
         .errorText = invalid("unsigned tokens are not accepted"),
         .kind = &tokenInvalidError},
        {.name = "UnknownKid",
         .knobs = [](auto& k) { k.kid = "no-such-key"; },
         .errorText = kNoCertificateRefusal,
         .kind = &tokenInvalidError},
        {.name = "NoKid",
         .knobs = [](auto& k) { k.omitKid = true; },
         .errorText = kNoCertificateRefusal,
         .kind = &tokenInvalidError},
        {.name = "NoAlgNoWait",
         .knobs =
             [](auto& k) {
                 // No lag notice or sleep is expected, so the header is checked before any wait on
                 // iat.
                 aheadBy3(k);
                 k.header = {{"alg", nullptr}};
             },
         .errorText = invalid("token header has no \"alg\" text"),
         .kind = &tokenInvalidError},
        {.name = "UnknownAlgNoWait",
         .knobs =
             [](auto& k) {
                 // Same order as NoAlgNoWait: an unknown algorithm name is refused before the
                 // wait.
                 aheadBy3(k);
                 k.header = {{"alg", "XS256"}};
             },
         .errorText = invalid("signing method \"XS256\" is unknown"),
         .kind = &tokenInvalidError},
        {.name = "NonRSACertificate",
         .knobs = [](auto& k) { k.kid = "foreign-ec"; },
         .errorText = invalid("key is not an RSA public key"),
         .kind = &tokenInvalidError},
        {.name = "CorruptedSignature",
         .knobs = [](auto& k) { k.corruptSignature = true; },
         .errorText = invalid("signature is invalid"),
         .kind = &tokenInvalidError},
        {.name = "WrongIssuer",
         .knobs =
             [](auto& k) {
                 k.claims = {{"iss", "https://elsewhere.example/"}};
             },
         .errorText = invalid("Token has invalid issuer"),
         .kind = &tokenInvalidError},
        {.name = "IssuerWithoutSlash",
         .knobs =
             [](auto& k) {
                 // The base URL without its trailing slash, compared as a whole string.
                 k.claims = {{"iss", SharedStandinTest::settings().providerBaseURL}};
             },
         .errorText = invalid("Token has invalid issuer"),
         .kind = &tokenInvalidError},
        {.name = "WrongAudience",
         .knobs =
             [](auto& k) {
                 k.claims = {{"aud", "SomeOtherClient"}};
             },
         .errorText = invalid("Token has invalid audience"),
         .kind = &tokenInvalidError},
        {.name = "AudienceListWithoutUs",
         .knobs =
             [](auto& k) {
                 // A list as aud must contain ClientID; neither entry here does.
                 k.claims = {{"aud", {"a", "b"}}};
             },
         .errorText = invalid("Token has invalid audience"),
         .kind = &tokenInvalidError},
        {.name = "AudienceListHoldingUs",
         .knobs =
             [](auto& k) {
                 // Any entry equal to ClientID makes the list acceptable, here in second place.
                 k.claims = {{"aud", {"https://api.example", std::string(ClientID)}}};
             },
         .record = expectedRecord(kNow, kNow + 3600)},
        // A clock set back during the wait: the issued-at test fails alone.
        {.name = "IssuedAtAloneAfterClockWentBack",
         .knobs = aheadBy3,
         .errorText = "token issued at error: Token used before issued",
         .kind = &tokenIssuedAtError,
         .out = lagNotice(kNow + 3, kNow) + "Issued at:  " + std::to_string(kNow + 3) +
                "\nNow:        " + std::to_string(kNow + 1) + "\nDifference: 2 seconds\n\n",
         .sleeps = {seconds{3}},
         .drift = milliseconds{-2000}},
        // Beside a bad signature the issued-at failure is not reported.
        {.name = "IssuedAtWithBadSignature",
         .knobs =
             [](auto& k) {
                 aheadBy3(k);
                 k.corruptSignature = true;
             },
         .errorText = invalid("signature is invalid"),
         .kind = &tokenInvalidError,
         .out = lagNotice(kNow + 3, kNow),
         .sleeps = {seconds{3}},
         .drift = milliseconds{-2000}},
        // No clock reaches it, so nothing is waited for; the token is refused.
        {.name = "IatBeyond64Bits",
         .knobs =
             [](auto& k) {
                 // 1e30 is beyond any 64-bit seconds count: no wait is taken, and the issued-at
                 // test refuses the token at once.
                 k.claims = {{"iat", 1e30}};
             },
         .errorText = "token issued at error: Token used before issued",
         .kind = &tokenIssuedAtError},
        {.name = "TwoSegmentsNoWait",
         .knobs = aheadBy3,
         .errorText = invalid("token does not have three segments"),
         .kind = &tokenInvalidError,
         .editToken = [](const std::string& t) { return t.substr(0, t.rfind('.')); }},
        {.name = "ClaimsOfOtherTypesLeaveFieldsEmpty",
         .knobs =
             [](auto& k) {
                 // Each claim gets a JSON type its field does not hold: number, text, array and
                 // object.
                 k.claims = {{"email", 42},
                             {"email_verified", "yes"},
                             {"name", {"Pat"}},
                             {"sub", nlohmann::json::object()}};
             },
         .record = withoutOtherTypes(expectedRecord(kNow, kNow + 3600))},
    };
}

// Keys beside the signing key, published once for the whole program.
class WithExtraKeys : public SharedStandinTest {
  protected:
    // Verify and VerifyKeys both derive from this class, and GoogleTest calls this once per suite,
    // so the static flag adds the keys once per program; when the provider is not running, nothing
    // is added.
    static void SetUpTestSuite() {
        SharedStandinTest::SetUpTestSuite();
        static bool added = false;
        if (added || !running()) return;
        added = true;
        // A key whose "x5c" holds the certificate of an unrelated EC key.
        provider().addKey(standin::KeyType::RSA2048, "foreign-ec", {true, true, true});
        // A published RSA key that signs nothing: the wrong key for every token.
        provider().addKey(standin::KeyType::RSA2048, "second");
    }
};

// Parameterized over verifyCases; VerifyKeys shares the same extra keys without parameters.
class Verify : public WithExtraKeys, public ::testing::WithParamInterface<VerifyCase> {};
using VerifyKeys = WithExtraKeys;

TEST_P(Verify, Token) {
    const VerifyCase& c = GetParam();
    standin::TokenKnobs knobs = baseKnobs();
    // Each case starts from a token valid at kNow for one hour and edits only what it tests.
    c.knobs(knobs);
    std::string token = provider().mintIDToken(knobs);
    ASSERT_FALSE(token.empty());
    if (c.editToken) token = c.editToken(token);

    // The fake clock starts at kNow and moves only by the recorded sleeps plus drift.
    FakeRuntime fake(kNow, settings());
    // Worked case IssuedAtAloneAfterClockWentBack: the 3 s wait with -2000 ms drift moves now to
    // kNow + 1, and iat is still 2 s ahead, so the notice prints again with a difference of 2 and
    // the issued-at error follows without a second wait.
    fake.setDrift(c.drift);
    // Standard output is captured because the lag notice is printed there.
    testing::internal::CaptureStdout();
    const Result<IDToken> result = parseIDToken(token, fake.runtime());
    const std::string out = testing::internal::GetCapturedStdout();

    if (c.record) {
        EXPECT_FALSE(result.err) << result.err.text();
        EXPECT_EQ(result.value, issuedByStandin(*c.record));
    } else {
        EXPECT_EQ(result.err.text(), c.errorText);
        EXPECT_EQ(result.err.kind(), c.kind);
        // A refusal must leave every field at its default.
        EXPECT_EQ(result.value, IDToken{});
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(fake.sleeps(), c.sleeps);
}

// Test names come from VerifyCase::name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Verify, ::testing::ValuesIn(verifyCases()),
                         [](const auto& info) { return info.param.name; });

// Every RSA algorithm verifies with the key that signed, and fails with another
// key that the key set also publishes.
TEST_F(VerifyKeys, RSAAlgorithmsWithRightAndWrongKey) {
    for (const char* alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}) {
        for (const bool rightKey : {true, false}) {
            SCOPED_TRACE(std::string(alg) + (rightKey ? " right key" : " wrong key"));
            standin::TokenKnobs knobs = baseKnobs();
            knobs.alg = alg;
            // The key "second" is published but did not sign, so the signature check fails for
            // each algorithm.
            if (!rightKey) knobs.kid = "second";
            FakeRuntime fake(kNow, settings());
            const Result<IDToken> result =
                parseIDToken(provider().mintIDToken(knobs), fake.runtime());
            if (rightKey) {
                EXPECT_FALSE(result.err) << result.err.text();
                EXPECT_EQ(result.value, issuedByStandin(expectedRecord(kNow, kNow + 3600)));
            } else {
                EXPECT_EQ(result.err.text(), "token invalid error: signature is invalid");
            }
        }
    }
}

// RFC 7518 section 3.3 asks for RSA keys of 2048 bits or more; a provider
// signing with a shorter key is refused whatever the algorithm.
TEST_F(VerifyKeys, RSAKeysUnder2048BitsAreRefused) {
    const std::string signer = provider().signingKid();
    // Static, so the weak key is published once even when the test runs again; addKey returns its
    // kid.
    static const std::string weak = provider().addKey(standin::KeyType::RSA1024, "weak-1024");
    // The provider is shared by every test, so the original signer saved above is restored at the
    // end.
    ASSERT_TRUE(provider().useSigningKey(weak).ok());
    for (const char* alg : {"RS256", "PS256"}) {
        SCOPED_TRACE(alg);
        standin::TokenKnobs knobs = baseKnobs();
        knobs.alg = alg;
        FakeRuntime fake(kNow, settings());
        const Result<IDToken> result = parseIDToken(provider().mintIDToken(knobs), fake.runtime());
        EXPECT_EQ(result.err.kind(), &tokenInvalidError);
        EXPECT_EQ(result.err.text(),
                  "token invalid error: RSA key of 1024 bits is too short: at least 2048 bits "
                  "are required");
        EXPECT_EQ(result.value, IDToken{});
    }
    ASSERT_TRUE(provider().useSigningKey(signer).ok());
}

// The clock is read for the time tests after the key lookup, whose retries
// take time: a token that expires during them is refused.
TEST_F(VerifyKeys, TimesAreTestedAfterTheKeyLookupWaits) {
    for (int i = 0; i < 2; ++i) {
        // Two 503 HTML answers are queued for the key set; the third request gets the real one.
        provider().script(kJWKSPath,
                          standin::CannedAnswer::respond(503, "<html></html>", "text/html"));
    }
    standin::TokenKnobs knobs = baseKnobs();
    // Valid only while now is still kNow: the two waits total 1250 ms and move now past exp, so
    // the token expires during the lookup.
    knobs.exp = standin::TimeClaim::at(kNow);
    FakeRuntime fake(kNow, settings());
    const Result<IDToken> result = parseIDToken(provider().mintIDToken(knobs), fake.runtime());
    EXPECT_EQ(result.err.text(), "token invalid error: Token is expired");
    // 500 ms, then 750 ms: the retry interval grows by 1.5 per retry.
    EXPECT_EQ(fake.sleeps(), (std::vector<milliseconds>{milliseconds{500}, milliseconds{750}}));
    EXPECT_EQ(provider().requestsTo(kJWKSPath).size(), 3U);
}

// The key set is fetched anew for every token: nothing is cached.
TEST_F(VerifyKeys, FetchesTheKeySetEachTime) {
    FakeRuntime fake(kNow, settings());
    const std::string token = provider().mintIDToken(baseKnobs());
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(parseIDToken(token, fake.runtime()).err);
    EXPECT_EQ(provider().requestsTo(kJWKSPath).size(), 2U);
}

}  // namespace
}  // namespace torvexauth::test
