// The signing certificate lookup against the stand-in's key set over HTTPS:
// selection by "kid", the retries with their waits, and the PEM to RSA key
// step; plus the base64url decoder the token reader rests on.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json_decode.h"
#include "verify/jws.h"
#include "verify/key_set.h"
#include "verify_harness.h"

namespace torvexauth::test {
namespace {

using std::chrono::milliseconds;

// A bare token header whose kid is the given JSON value as it stands, a number included; a null
// value leaves kid out.
ParsedToken tokenWithKid(nlohmann::json kid) {
    ParsedToken token;
    token.header = {{"alg", "RS256"}};
    if (!kid.is_null()) token.header["kid"] = std::move(kid);
    return token;
}

class KeySet : public SharedStandinTest {
  protected:
    // Parsed afresh on each call, so keys added during a test show up.
    nlohmann::json servedKeySet() { return nlohmann::json::parse(provider().jwksJSON()); }
    void answerOnce(std::string body, int status = 200,
                    std::string contentType = "application/json") {
        // Queues one answer for the key-set path; queued answers are used in order, and once they
        // run out the real key set is served, as the retry cases rely on.
        provider().script(kJWKSPath, standin::CannedAnswer::respond(status, std::move(body),
                                                                    std::move(contentType)));
    }
    // The first "x5c" entry that the served key set gives for `kid`.
    std::string servedX5c(const std::string& kid) {
        const nlohmann::json served = servedKeySet();
        for (const auto& key : served["keys"]) {
            // The first key with a matching kid wins; an empty string means no such key.
            if (key["kid"] == kid) return key["x5c"][0];
        }
        return {};
    }
};

TEST_F(KeySet, SelectsTheCertificateByKid) {
    const nlohmann::json served = servedKeySet();
    ASSERT_GE(served["keys"].size(), 1U);
    // Cases are built from the first served key, so each expected PEM wraps a real certificate.
    const nlohmann::json first = served["keys"][0];
    const std::string firstKid = first["kid"];
    const std::string firstCert = first["x5c"][0];

    nlohmann::json secondKey = first;
    secondKey["kid"] = "second-key";
    // A first x5c entry that differs from the first key's, so a match on second-key is told apart
    // from the first key.
    secondKey["x5c"] = {"U0VDT05E", "T1RIRVI="};
    nlohmann::json twoEntries = first;
    // The real certificate first, then an entry that must be ignored.
    twoEntries["x5c"] = {firstCert, "T1RIRVI="};
    nlohmann::json noX5c = first;
    noX5c.erase("x5c");
    const auto set = [](std::vector<nlohmann::json> keys) {
        return nlohmann::json{{"keys", keys}}.dump();
    };

    const struct {
        const char* name;
        std::string body;
        nlohmann::json kid;
        std::optional<std::string> pem;  // absent: no certificate
    } cases[] = {
        {"second key of two", set({first, secondKey}), "second-key", pemFromX5c("U0VDT05E")},
        {"first of two x5c entries", set({twoEntries}), firstKid, pemFromX5c(firstCert)},
        {"first match wins", set({first, twoEntries}), firstKid, pemFromX5c(firstCert)},
        {"kid differs in case", set({first}), "X" + firstKid, std::nullopt},
        {"unknown kid", set({first}), "no-such-key", std::nullopt},
        {"empty key list", R"({"keys": []})", firstKid, std::nullopt},
        {"JSON error answer", R"({"error": "server_error"})", firstKid, std::nullopt},
        {"match without x5c", set({noX5c}), firstKid, std::nullopt},
        {"no kid in header", set({first}), nullptr, std::nullopt},
        {"kid as a number", set({first}), 5, std::nullopt},
        {"text after the value ignored", set({first}) + " <html>", firstKid, pemFromX5c(firstCert)},
    };
    // Each case runs with a fresh request log, a single queued answer, and no waits expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearRequests();
        answerOnce(c.body);
        // Time 0: no case here waits, so the clock's value plays no part.
        FakeRuntime fake(0, settings());
        const Result<std::string> pem =
            getPemCert(keyIDOf(tokenWithKid(c.kid)), url(kJWKSPath), fake.runtime());
        // The expected PEM is pemFromX5c of the first x5c entry of the first key whose kid matches
        // exactly, case included.
        if (c.pem) {
            EXPECT_FALSE(pem.err) << pem.err.text();
            EXPECT_EQ(pem.value, *c.pem);
        } else {
            // Every way of finding no certificate, bad kid or bad answer alike, gives the same
            // authorizationError text and an empty value.
            EXPECT_EQ(pem.err.text(), kNoCertificate);
            EXPECT_EQ(pem.err.kind(), &authorizationError);
            EXPECT_EQ(pem.value, "");
        }
        // A usable answer is never fetched twice, certificate or not.
        EXPECT_EQ(provider().requestsTo(kJWKSPath).size(), 1U);
        EXPECT_TRUE(fake.sleeps().empty());
    }
}

TEST_F(KeySet, RetriesWithBackoff) {
    const std::string html = "<html><body>503 Service Unavailable</body></html>";
    const std::string lastHTML = "\n\n" + html;  // its syntax error names another line
    const struct {
        const char* name;
        std::vector<std::string> failures;  // bodies answered before the real key set
        // One jitter fraction per wait, in order.
        std::deque<double> draws = {};
        milliseconds drift{0};  // how far each wait moves the clock beyond its length
        std::size_t attempts;
        std::vector<milliseconds> sleeps;
        bool found = false;
    } cases[] = {
        {.name = "four HTML answers",
         .failures = {html, html, html, lastHTML},
         .draws = {0.0, 0.5, 0.99999},
         .attempts = 4,
         .sleeps = {milliseconds{250}, milliseconds{750}, milliseconds{1687}}},
        {.name = "first fails, second succeeds",
         .failures = {html},
         .draws = {0.99999},
         .attempts = 2,
         .sleeps = {milliseconds{750}},
         .found = true},
        {.name = "fifteen minutes passed",
         .failures = {html, lastHTML},
         .drift = std::chrono::minutes{16},
         .attempts = 2,
         .sleeps = {milliseconds{500}}},
    };
    // The bounds of each wait: the interval 500 ms, times 1.5 per retry, ± 50 %.
    const double lowest[] = {250, 375, 562.5};
    // The expected sleeps fit a wait of interval × (0.5 + draw): draw 0 on the first wait gives
    // 250 ms, draw 0.5 on the second gives 750 × 1 = 750 ms, and draw 0.99999 on the third gives
    // 1125 × 1.49999 ≈ 1687 ms.
    const double highest[] = {750, 1125, 1687.5};

    // Four HTML answers use up every attempt; in the drift case, a clock 16 minutes on after the
    // first wait stops retrying after the second attempt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider().clearRequests();
        provider().clearScript();
        // Each failure is a 503 with an HTML body, which fails JSON decoding.
        for (const std::string& body : c.failures) answerOnce(body, 503, "text/html");
        FakeRuntime fake(1'700'000'000, settings());
        fake.setDraws(c.draws);
        fake.setDrift(c.drift);

        testing::internal::CaptureStdout();
        const Result<std::string> pem = getPemCert(keyIDOf(tokenWithKid(provider().signingKid())),
                                                   url(kJWKSPath), fake.runtime());
        // Retries print nothing to standard output.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

        EXPECT_EQ(provider().requestsTo(kJWKSPath).size(), c.attempts);
        EXPECT_EQ(fake.sleeps(), c.sleeps);
        for (std::size_t i = 0; i < fake.sleeps().size(); ++i) {
            EXPECT_GE(fake.sleeps()[i].count(), lowest[i]);
            EXPECT_LE(fake.sleeps()[i].count(), highest[i]);
        }
        if (c.found) {
            EXPECT_FALSE(pem.err) << pem.err.text();
            EXPECT_EQ(pem.value, pemFromX5c(servedX5c(provider().signingKid())));
        } else {
            // The error of the last attempt, as the decoder gave it.
            Jwks unused;
            // The expected error decodes the same body in the same first-value mode, which is also
            // why text after a valid value is ignored in the selection cases.
            const Error expected = decodeJSON(lastHTML, unused, JSONInput::FirstValue);
            ASSERT_TRUE(expected);
            EXPECT_EQ(pem.err.text(), expected.text());
            // A decode error carries no kind, unlike the missing-certificate error.
            EXPECT_EQ(pem.err.kind(), nullptr);
        }
    }
}

// A public key in PEM form, as OpenSSL writes it, of the certificate's key.
std::string publicKeyPEM(const std::string& certificatePEM) {
    // Reuses the code under test to get the certificate's RSA key, then writes it as a PUBLIC KEY
    // block; any failure yields an empty string.
    const auto key = rsaKeyFromPEM(certificatePEM);
    if (key.err) return {};
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.value.get()) != 1) return {};
    char* data = nullptr;
    // The BIO owns this buffer; it is copied into the string before the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

TEST_F(KeySet, PEMToRSAKey) {
    const std::string x5c = servedX5c(provider().signingKid());
    // An EC key published just for the rejection case; addKey returns the kid it was published
    // under.
    const std::string ecX5c = servedX5c(provider().addKey(standin::KeyType::ECP256, "pem-ec"));
    ASSERT_FALSE(x5c.empty());
    ASSERT_FALSE(ecX5c.empty());

    const struct {
        const char* name;
        std::string pem;
        std::string error;  // empty: an RSA key comes out
    } cases[] = {
        {"certificate on one long line", pemFromX5c(x5c), ""},
        {"certificate wrapped by OpenSSL", provider().keyCertificatePEM(provider().signingKid()),
         ""},
        {"public key", publicKeyPEM(pemFromX5c(x5c)), ""},
        {"EC certificate", pemFromX5c(ecX5c), "key is not an RSA public key"},
        {"not base64 inside", pemFromX5c("not*base64"), "certificate is not a PEM block"},
        {"no PEM block", "MIIB", "certificate is not a PEM block"},
        {"neither key nor certificate", pemFromX5c("AAAA"),
         "PEM block holds neither a public key nor a certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<PKeyPtr> key = rsaKeyFromPEM(c.pem);
        EXPECT_EQ(key.err.text(), c.error);
        // A key comes out exactly when no error text does.
        EXPECT_EQ(key.value != nullptr, c.error.empty());
    }
}

// Padding is optional but, when present, must bring the length to a multiple of four; five
// characters leave stray bits, and characters outside the URL-safe alphabet or whitespace are
// refused.
TEST(Base64URL, Decodes) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"empty", "", std::string()},
        {"one byte unpadded", "_w", std::string("\xff")},
        {"one byte padded", "_w==", std::string("\xff")},
        {"two bytes unpadded", "-_8", std::string("\xfb\xff")},
        {"two bytes padded", "-_8=", std::string("\xfb\xff")},
        {"three bytes", "YWJj", std::string("abc")},
        {"standard alphabet", "+/8", std::nullopt},
        {"lone sixth bits", "YWJjZ", std::nullopt},
        {"padding in the middle", "Y=Jj", std::nullopt},
        {"padding to a wrong length", "_w=", std::nullopt},
        {"three pads", "Y===", std::nullopt},
        {"space", "YW Jj", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt is the refusal, so an empty input decodes to an empty string rather than to
        // nothing.
        EXPECT_EQ(base64URLDecode(c.text), c.bytes);
    }
}

}  // namespace
}  // namespace torvexauth::test
