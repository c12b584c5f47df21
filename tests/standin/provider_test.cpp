// The stand-in provider started in-process and spoken to over real HTTPS.
// Token signatures are checked with OpenSSL against the certificates that the
// served key set holds, independently of the provider's own signing code.
#include "standin/provider.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>
#include <memory>
#include "sample_client.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

using namespace torvexauth::standin;

using namespace std::chrono_literals;
using json = nlohmann::json;

// Must match the audience inside kQuery, which appears there in percent-encoded form.
const std::string kAudience = "https://api.test.example/api/v1";
// A full authorize query, already percent-encoded and sent as is (see client()).
// AuthorizeChecksItsQuery edits pieces of this text, so every piece it replaces must appear here
// verbatim.
const std::string kQuery =
    "audience=https%3A%2F%2Fapi.test.example%2Fapi%2Fv1&client_id=" + kClient +
    "&code_challenge=" + kChallenge +
    "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A9092%2Foauth%2Fcallback"
    "&response_type=code&scope=email+openid+profile+user_metadata+https%3A%2F%2Fweb.test+"
    "offline_access";

// --- Independent decoding and verification

std::string base64Decode(std::string text, bool url) {
    // Turns base64url into standard base64, '-' to '+' and '_' to '/', and pads to a multiple of
    // four, as EVP_DecodeBlock requires.
    if (url) {
        for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
        while (text.size() % 4 != 0) text += '=';
    }
    // EVP_DecodeBlock writes 3 bytes per 4 characters and counts each '=' as a zero byte, so those
    // bytes are cut off afterwards. For example, "QQ==" gives 3 bytes, minus 2 for the padding,
    // leaving 1.
    std::string out(text.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    // A negative size means the input was not base64, and the result is then empty.
    if (size < 0) return {};
    out.resize(static_cast<std::size_t>(size));
    const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
    out.resize(out.size() - padding);
    return out;
}

// signingInput is the header and payload text up to the second dot, exactly the bytes the
// signature covers.
struct JWT {
    json header;
    json claims;
    std::string signingInput;
    std::string signature;
};

// The JSON parts are parsed without exceptions, so a malformed part becomes a discarded value
// rather than throwing.
JWT split(const std::string& token) {
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    JWT jwt;
    jwt.header = json::parse(base64Decode(token.substr(0, first), true), nullptr, false);
    jwt.claims = json::parse(base64Decode(token.substr(first + 1, second - first - 1), true),
                             nullptr, false);
    jwt.signingInput = token.substr(0, second);
    // An unsigned token ends in a dot, so its signature decodes to an empty string.
    jwt.signature = base64Decode(token.substr(second + 1), true);
    return jwt;
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The public key of the first "x5c" certificate of the key `kid`.
PKeyPtr keyFromX5c(const json& jwks, const std::string& kid) {
    // Skips entries whose kid differs or that carry no x5c. Only the first certificate in the
    // chain is used.
    for (const auto& key : jwks["keys"]) {
        if (key.value("kid", "") != kid || !key.contains("x5c")) continue;
        // x5c entries are standard base64, not base64url, hence url=false.
        const std::string der = base64Decode(key["x5c"][0].get<std::string>(), false);
        const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
        // X509_get_pubkey returns its own reference, so the key outlives the certificate freed at
        // the end of this scope.
        if (cert) return PKeyPtr(X509_get_pubkey(cert.get()), EVP_PKEY_free);
    }
    // An empty pointer when no entry matches. Callers assert on it before verifying.
    return PKeyPtr(nullptr, EVP_PKEY_free);
}

// JWS ES256 signatures are r||s; OpenSSL verifies DER.
std::string rawToDERECDSA(const std::string& raw) {
    // Splits the 64-byte raw signature into two 32-byte big-endian integers, r and s.
    // ECDSA_SIG_set0 takes ownership of both BIGNUMs.
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // i2d_ECDSA_SIG allocates the DER buffer, which is copied out and then freed with
    // OPENSSL_free.
    const int size = i2d_ECDSA_SIG(sig.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

// The digest follows the alg suffix, and anything not ending in 256 or 384 uses SHA-512. PS
// algorithms switch the RSA context to PSS with a salt as long as the digest.
bool verifies(const JWT& jwt, EVP_PKEY* key) {
    const std::string alg = jwt.header.value("alg", "");
    const EVP_MD* md = alg.ends_with("256")   ? EVP_sha256()
                       : alg.ends_with("384") ? EVP_sha384()
                                              : EVP_sha512();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // Initialisation fails, and the result is false, when the key cannot be used with that digest.
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
    if (alg.starts_with("PS")) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    const std::string sig = alg == "ES256" ? rawToDERECDSA(jwt.signature) : jwt.signature;
    // Only 1 counts as verified. A mismatch (0) and an error (negative) both give false.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(),
                            reinterpret_cast<const unsigned char*>(jwt.signingInput.data()),
                            jwt.signingInput.size()) == 1;
}

// --- Fixture: one HTTPS provider per test, auto-approving at once

class ProviderTest : public ::testing::Test {
  protected:
    // The scope ID and audience match those in kQuery, so the default query authorizes. A failed
    // start stops the test with the provider's error.
    void SetUp() override {
        Settings settings;
        settings.clientID = kClient;
        settings.audience = kAudience;
        settings.scopeID = "https://web.test";
        provider = std::make_unique<Provider>(settings);
        const Result started = provider->start();
        ASSERT_TRUE(started.ok()) << started.error;
    }

    // Each call makes a new client and so a new connection, which RequestLogAndConnectionCounts
    // relies on when counting. The server certificate is checked against the provider's own CA
    // file.
    std::unique_ptr<httplib::SSLClient> client() const {
        auto made = std::make_unique<httplib::SSLClient>("localhost", provider->port());
        made->set_ca_cert_path(provider->caFile().c_str());
        made->enable_server_certificate_verification(true);
        made->set_url_encode(false);  // queries here are already encoded
        return made;
    }

    // A failed request gives a null JSON, and keyFromX5c then finds no key.
    json servedJWKS() const {
        auto res = client()->Get("/.well-known/jwks.json");
        return res ? json::parse(res->body, nullptr, false) : json();
    }

    // A code for kChallenge from the authorization page's redirect.
    std::string authorize() const {
        // The fixture auto-approves, so authorize answers with a 302 to kRedirect?code=. Any other
        // answer yields an empty code.
        auto res = client()->Get("/authorize?" + kQuery);
        if (!res || res->status != 302) return {};
        const std::string location = res->get_header_value("Location");
        const std::string prefix = kRedirect + "?code=";
        // Everything after "code=" is taken as the code, so no further parameters may follow it.
        return location.starts_with(prefix) ? location.substr(prefix.size()) : std::string();
    }

    httplib::Result postJSON(const std::string& body) const {
        return client()->Post("/oauth/token", body, "application/json");
    }

    // The JSON is built by concatenation with no escaping, so the values must contain no quotes or
    // backslashes. The newlines and spaces check that whitespace is accepted.
    static std::string codeBody(const std::string& code, const std::string& verifier) {
        return "{\n    \"grant_type\":\"authorization_code\",\n    \"client_id\": \"" + kClient +
               "\",\n    \"code_verifier\": \"" + verifier + "\",\n    \"code\": \"" + code +
               "\",\n    \"redirect_uri\": \"" + kRedirect + "\"\n  }";
    }

    static std::string refreshBody(const std::string& token) {
        return "{\n    \"grant_type\":\"refresh_token\",\n    \"client_id\": \"" + kClient +
               "\",\n    \"refresh_token\": \"" + token + "\"\n  }";
    }

    std::unique_ptr<Provider> provider;
};

// Each RSA and RSA-PSS token must verify against the certificate published under its kid, and must
// fail once its signature is corrupted.
TEST_F(ProviderTest, SignaturesVerifyAgainstTheServedCertificate) {
    for (const std::string alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}) {
        TokenKnobs knobs;
        knobs.alg = alg;
        const JWT jwt = split(provider->mintIDToken(knobs));
        EXPECT_EQ(jwt.header["alg"], alg);
        const PKeyPtr key = keyFromX5c(servedJWKS(), jwt.header.value("kid", ""));
        ASSERT_TRUE(key) << alg;
        EXPECT_TRUE(verifies(jwt, key.get())) << alg;
        knobs.corruptSignature = true;
        EXPECT_FALSE(verifies(split(provider->mintIDToken(knobs)), key.get())) << alg;
    }

    // A new EC P-256 key becomes the signer, so ES256 tokens carry its kid and verify against its
    // certificate.
    const std::string ecKid = provider->addKey(KeyType::ECP256);
    ASSERT_TRUE(provider->useSigningKey(ecKid).ok());
    TokenKnobs es;
    es.alg = "ES256";
    const JWT ecJWT = split(provider->mintIDToken(es));
    EXPECT_EQ(ecJWT.header["kid"], ecKid);
    const PKeyPtr ecKey = keyFromX5c(servedJWKS(), ecKid);
    ASSERT_TRUE(ecKey);
    EXPECT_TRUE(verifies(ecJWT, ecKey.get()));
}

TEST_F(ProviderTest, HmacAndUnsignedTokens) {
    TokenKnobs knobs;
    knobs.alg = "HS256";
    knobs.hmacSecret = "shared";
    const JWT hs = split(provider->mintIDToken(knobs));
    // The signature is recomputed independently as HMAC-SHA256 over signingInput with the 6-byte
    // key "shared" and compared byte for byte.
    unsigned char mac[32];
    unsigned int size = 0;
    HMAC(EVP_sha256(), "shared", 6, reinterpret_cast<const unsigned char*>(hs.signingInput.data()),
         hs.signingInput.size(), mac, &size);
    EXPECT_EQ(hs.signature, std::string(reinterpret_cast<char*>(mac), size));

    knobs.alg = "none";
    const std::string unsignedToken = provider->mintIDToken(knobs);
    // An alg of "none" leaves the signature part empty, so the token ends with its second dot.
    EXPECT_TRUE(unsignedToken.ends_with("."));
    EXPECT_EQ(split(unsignedToken).header["alg"], "none");
}

// By default the issuer is the base URL plus "/", the audience is the client ID, exp - iat is
// 86400 s (one day), and there is no nbf.
TEST_F(ProviderTest, DefaultClaimsAndTheirKnobs) {
    const JWT plain = split(provider->mintIDToken());
    EXPECT_EQ(plain.header["typ"], "JWT");
    EXPECT_EQ(plain.header["kid"], provider->signingKid());
    EXPECT_EQ(plain.claims["iss"], provider->baseURL() + "/");
    EXPECT_EQ(plain.claims["aud"], kClient);
    EXPECT_EQ(plain.claims["email_verified"], true);
    for (const char* claim : {"sub", "email", "name"}) EXPECT_TRUE(plain.claims[claim].is_string());
    ASSERT_TRUE(plain.claims["iat"].is_number_integer());
    EXPECT_EQ(plain.claims["exp"].get<long>() - plain.claims["iat"].get<long>(), 86400);
    EXPECT_FALSE(plain.claims.contains("nbf"));

    TokenKnobs knobs;
    // A 3.9 s offset shows in iat's fraction (.9) and keeps it within 2 s of the plain token's iat
    // + 3.9. nbf set fromNow(-10) lands at iat - 10, so it follows the offset clock. exp set at a
    // fixed time is written exactly.
    knobs.clockOffsetSeconds = 3.9;  // a provider clock running ahead
    knobs.exp = TimeClaim::at(1000.25);
    knobs.nbf = TimeClaim::fromNow(-10);
    knobs.omitKid = true;
    // Claims given here override the defaults as they stand, an array aud and a string
    // email_verified included. A null value removes the claim.
    knobs.claims = {{"iss", "https://elsewhere/"},
                    {"aud", {"a", "b"}},
                    {"email_verified", "true"},
                    {"name", nullptr}};
    const JWT odd = split(provider->mintIDToken(knobs));
    EXPECT_FALSE(odd.header.contains("kid"));
    const double iat = odd.claims["iat"].get<double>();
    EXPECT_NEAR(iat - std::floor(iat), 0.9, 1e-6);
    EXPECT_NEAR(iat, plain.claims["iat"].get<double>() + 3.9, 2.0);
    EXPECT_DOUBLE_EQ(odd.claims["exp"].get<double>(), 1000.25);
    EXPECT_DOUBLE_EQ(odd.claims["nbf"].get<double>(), iat - 10);
    EXPECT_EQ(odd.claims["iss"], "https://elsewhere/");
    EXPECT_EQ(odd.claims["aud"], json({"a", "b"}));
    EXPECT_EQ(odd.claims["email_verified"], "true");
    EXPECT_FALSE(odd.claims.contains("name"));

    // The knobs are reset first, so only the unknown kid and the absent iat differ from the
    // defaults.
    knobs = {};
    knobs.kid = "no-such-key";
    knobs.iat = TimeClaim::absent();
    const JWT unknown = split(provider->mintIDToken(knobs));
    EXPECT_EQ(unknown.header["kid"], "no-such-key");
    EXPECT_FALSE(unknown.claims.contains("iat"));
}

// At start one RSA key is published with string kty, kid, use, n and e and a one-certificate x5c.
// Adding a key with an explicit kid returns that kid.
TEST_F(ProviderTest, KeySetRotationAndOddEntries) {
    const std::string first = provider->signingKid();
    json jwks = servedJWKS();
    ASSERT_EQ(jwks["keys"].size(), 1u);
    const json& entry = jwks["keys"][0];
    for (const char* member : {"kty", "kid", "use", "n", "e"}) {
        EXPECT_TRUE(entry[member].is_string()) << member;
    }
    EXPECT_EQ(entry["kty"], "RSA");
    EXPECT_EQ(entry["x5c"].size(), 1u);

    const std::string second = provider->addKey(KeyType::RSA2048, "second");
    ASSERT_EQ(second, "second");
    ASSERT_TRUE(provider->useSigningKey(second).ok());
    EXPECT_EQ(split(provider->mintIDToken()).header["kid"], "second");
    EXPECT_EQ(servedJWKS()["keys"].size(), 2u);
    // After switching signers, the first key is still served with its certificate.
    EXPECT_TRUE(keyFromX5c(servedJWKS(), first));  // the old key stays until withdrawn

    // One key is withdrawn and the other loses its x5c, leaving a single entry without a
    // certificate.
    ASSERT_TRUE(provider->setKeyPublishing(first, {.published = false}).ok());
    ASSERT_TRUE(provider->setKeyPublishing(second, {.includeX5c = false}).ok());
    jwks = servedJWKS();
    ASSERT_EQ(jwks["keys"].size(), 1u);
    EXPECT_FALSE(jwks["keys"][0].contains("x5c"));

    // After this call the RSA key's entry carries an x5c again, but its certificate holds an EC
    // public key.
    ASSERT_TRUE(provider->setKeyPublishing(second, {.foreignECCertificate = true}).ok());
    const PKeyPtr foreign = keyFromX5c(servedJWKS(), second);
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(EVP_PKEY_is_a(foreign.get(), "EC"));
    // Switching to a kid that was never added fails.
    EXPECT_FALSE(provider->useSigningKey("missing").ok());
}

// The code grant gives an integer expires_in, a Bearer type, offline_access in the scope, a
// verifiable id_token and a refresh token.
TEST_F(ProviderTest, AuthorizationCodeGrantAndRefresh) {
    const std::string code = authorize();
    ASSERT_FALSE(code.empty());
    auto res = postJSON(codeBody(code, kVerifier));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json tokens = json::parse(res->body);
    EXPECT_TRUE(tokens["expires_in"].is_number_integer());
    EXPECT_EQ(tokens["token_type"], "Bearer");
    EXPECT_TRUE(tokens["scope"].get<std::string>().find("offline_access") != std::string::npos);
    const JWT id = split(tokens["id_token"]);
    EXPECT_TRUE(verifies(id, keyFromX5c(servedJWKS(), id.header["kid"]).get()));
    ASSERT_TRUE(tokens["refresh_token"].is_string());

    // Reusing the code gives 403 invalid_grant.
    res = postJSON(codeBody(code, kVerifier));  // the same code again
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(json::parse(res->body)["error"], "invalid_grant");

    const std::string refresh = tokens["refresh_token"];
    res = postJSON(refreshBody(refresh));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(json::parse(res->body)["id_token"].is_string());
    // Without rotation, a refresh gives a new id_token and no new refresh token.
    EXPECT_FALSE(json::parse(res->body).contains("refresh_token"));

    Knobs knobs = provider->knobs();
    knobs.rotateRefreshTokens = true;
    provider->setKnobs(knobs);
    res = postJSON(refreshBody(refresh));
    ASSERT_TRUE(res);
    // With rotation, the answer's refresh token must differ. A missing one also fails, since the
    // default passed to value() is the old token.
    EXPECT_NE(json::parse(res->body).value("refresh_token", refresh), refresh);

    knobs.grantRefreshTokens = false;
    provider->setKnobs(knobs);
    // A fresh authorize is needed because the earlier code is spent. With grantRefreshTokens off,
    // no refresh token comes back.
    res = postJSON(codeBody(authorize(), kVerifier));
    ASSERT_TRUE(res);
    EXPECT_FALSE(json::parse(res->body).contains("refresh_token"));

    provider->revokeRefreshTokens();
    res = postJSON(refreshBody(refresh));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    // Revocation covers only the tokens issued so far: the old token gets 403, while one issued
    // afterwards still refreshes.
    res = postJSON(refreshBody(provider->issueRefreshToken()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(ProviderTest, TokenEndpointRefusals) {
    struct Case {
        std::string body;
        std::string contentType;
        int status;
        std::string error;
    };
    // The array is filled before the loop, so authorize() runs once here. The bad verifier drops
    // the first character and appends 'A', which keeps the length valid. The outcomes are 403
    // invalid_grant for a bad code or refresh token, 401 for a foreign client, 400 for an unknown
    // grant type or malformed body, and every refusal carries an error_description.
    const Case cases[] = {
        {codeBody(authorize(), kVerifier.substr(1) + "A"), "application/json", 403,
         "invalid_grant"},
        {refreshBody("unknown"), "application/json", 403, "invalid_grant"},
        {"grant_type=refresh_token&client_id=other&refresh_token=x",
         "application/x-www-form-urlencoded", 401, "invalid_client"},
        {"grant_type=password&client_id=" + kClient, "application/x-www-form-urlencoded", 400,
         "unsupported_grant_type"},
        {"{\"grant_type\": 5}", "application/json", 400, "invalid_request"},
        {"not json", "application/json", 400, "invalid_request"},
    };
    for (const auto& c : cases) {
        auto res = client()->Post("/oauth/token", c.body, c.contentType.c_str());
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, c.status) << c.body;
        const json answer = json::parse(res->body, nullptr, false);
        EXPECT_EQ(answer.value("error", ""), c.error) << c.body;
        EXPECT_TRUE(answer["error_description"].is_string()) << c.body;
    }
}

TEST_F(ProviderTest, AuthorizeChecksItsQuery) {
    struct Case {
        std::string from;
        std::string to;
        int status;
        std::string locationPart;  // in the error redirect, or empty for a page
    };
    // Each case replaces one piece of kQuery. A bad client or redirect URI gets a 400 page without
    // a Location. Every other problem redirects to kRedirect with error, error_description and the
    // state sent. A different audience is denied rather than rejected as malformed.
    const Case cases[] = {
        {"client_id=" + kClient, "client_id=someone", 400, ""},
        {"http%3A%2F%2Flocalhost%3A9092", "https%3A%2F%2Fevil.example", 400, ""},
        {"response_type=code", "response_type=token", 302, "error=unsupported_response_type"},
        {"method=S256", "method=plain", 302, "error=invalid_request"},
        {"challenge=" + kChallenge, "challenge=short", 302, "error=invalid_request"},
        {"&scope=", "&unscope=", 302, "error=invalid_request"},
        {"audience=", "audiences=", 302, "error=invalid_request"},
        {"api.test.example", "other.example", 302, "error=access_denied"},
    };
    for (const auto& c : cases) {
        std::string query = kQuery;
        const std::size_t at = query.find(c.from);
        // Asserting the piece was found keeps a case from running the unchanged query by mistake.
        ASSERT_NE(at, std::string::npos) << c.from;
        query.replace(at, c.from.size(), c.to);
        auto res = client()->Get("/authorize?" + query + "&state=xyz");
        ASSERT_TRUE(res) << c.to;
        EXPECT_EQ(res->status, c.status) << c.to;
        const std::string location = res->get_header_value("Location");
        if (c.locationPart.empty()) {
            EXPECT_EQ(location, "") << c.to;
        } else {
            EXPECT_TRUE(location.starts_with(kRedirect + "?")) << location;
            EXPECT_NE(location.find(c.locationPart), std::string::npos) << location;
            EXPECT_NE(location.find("error_description="), std::string::npos) << location;
            EXPECT_NE(location.find("state=xyz"), std::string::npos) << location;
        }
    }
}

// Without auto-approval, authorize serves a 200 page. The request ID is read from the hidden
// "request" input, from the marker to the next quote.
TEST_F(ProviderTest, PeopleDecideOnThePagesWithoutAutoApproval) {
    Knobs knobs = provider->knobs();
    knobs.autoApprove.reset();
    provider->setKnobs(knobs);

    auto page = client()->Get("/authorize?" + kQuery);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    const std::string marker = "name=\"request\" value=\"";
    const std::size_t at = page->body.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string id = page->body.substr(
        at + marker.size(), page->body.find('"', at + marker.size()) - at - marker.size());
    // Denying the request redirects to kRedirect with access_denied and an error_description.
    auto denied = client()->Post("/authorize/decision", "request=" + id + "&decision=deny",
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 302);
    EXPECT_TRUE(denied->get_header_value("Location")
                    .starts_with(kRedirect + "?error=access_denied&error_description="));

    auto device = client()->Post("/oauth/device/code",
                                 "client_id=" + kClient + "&scope=openid+offline_access",
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE(device);
    const json codes = json::parse(device->body);
    // The device-code grant type is sent percent-encoded because the body is form-encoded.
    const std::string poll =
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
        "&client_id=" +
        kClient + "&device_code=" + codes["device_code"].get<std::string>();
    auto pending = client()->Post("/oauth/token", poll, "application/x-www-form-urlencoded");
    ASSERT_TRUE(pending);
    EXPECT_EQ(json::parse(pending->body)["error"], "authorization_pending");
    // Approving on the activation page with the user code turns the pending device request into a
    // grant.
    auto activated = client()->Post(
        "/activate", "user_code=" + codes["user_code"].get<std::string>() + "&decision=approve",
        "application/x-www-form-urlencoded");
    ASSERT_TRUE(activated);
    EXPECT_EQ(activated->status, 200);
    knobs.checkSlowDown = false;  // the second poll comes at once
    provider->setKnobs(knobs);
    auto granted = client()->Post("/oauth/token", poll, "application/x-www-form-urlencoded");
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->status, 200) << granted->body;
    // The device scope includes offline_access, and a refresh token comes back.
    EXPECT_TRUE(json::parse(granted->body).contains("refresh_token"));
}

// Answers scripted for a path are used first, one per request, in the order they were scripted.
// Only after the queue is empty does the path answer normally again.
TEST_F(ProviderTest, ScriptedAnswersComeFirstAndInOrder) {
    provider->script("/", CannedAnswer::respond(403, "blocked", "text/plain"));
    provider->script("/", CannedAnswer::redirectLoop());
    provider->script("/", CannedAnswer::closeConnection());
    provider->script("/", CannedAnswer::delayed(150ms));
    EXPECT_EQ(provider->scriptLeft("/"), 4u);

    auto cli = client();
    auto blocked = cli->Get("/");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, 403);
    EXPECT_EQ(blocked->body, "blocked");
    auto loop = cli->Get("/?again=1");
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->status, 302);
    // The redirect loop points back at the very URL requested, query included.
    EXPECT_EQ(loop->get_header_value("Location"), provider->baseURL() + "/?again=1");
    // The connection is closed without an answer, so the request gives no result.
    EXPECT_FALSE(client()->Get("/"));  // closed without an answer
    const auto before = std::chrono::steady_clock::now();
    auto slow = client()->Get("/");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 200);
    // The delayed answer comes no sooner than 150 ms and is then the normal 200.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    EXPECT_EQ(client()->Get("/")->status, 200);
    EXPECT_EQ(provider->scriptLeft("/"), 0u);

    // Site paths answer too, unknown paths do not.
    EXPECT_EQ(client()->Get("/product/")->status, 200);
    // /connectivity answers 200, while an unknown path such as /elsewhere gets 404.
    EXPECT_EQ(client()->Get("/connectivity")->status, 200);
    EXPECT_EQ(client()->Get("/elsewhere")->status, 404);
}

// clearRequests empties the log so the indices below start at 0, and the counters are compared as
// differences. The keep-alive client sends two requests over one connection and a separate client
// sends one, giving 2 TCP connections and 2 TLS handshakes.
TEST_F(ProviderTest, RequestLogAndConnectionCounts) {
    provider->clearRequests();
    const auto connections = provider->tcpConnections();
    const auto handshakes = provider->tlsHandshakes();
    auto kept = client();
    kept->set_keep_alive(true);
    ASSERT_TRUE(kept->Get("/?a=1"));
    ASSERT_TRUE(kept->Post("/oauth/token", "x=1", "application/x-www-form-urlencoded"));
    ASSERT_TRUE(client()->Get("/connectivity"));

    EXPECT_EQ(provider->tcpConnections() - connections, 2u);
    EXPECT_EQ(provider->tlsHandshakes() - handshakes, 2u);
    const auto log = provider->requests();
    // The log holds the three requests in order, with the query, body and headers as sent and a
    // TLS flag.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].query, "a=1");
    EXPECT_TRUE(log[0].tls);
    EXPECT_EQ(log[1].body, "x=1");
    EXPECT_EQ(log[1].header("content-type"), "application/x-www-form-urlencoded");
    // The two keep-alive requests share a connection ID and remote port, while the separate
    // client's request has another connection.
    EXPECT_EQ(log[0].connection, log[1].connection);
    EXPECT_EQ(log[0].remotePort, log[1].remotePort);
    EXPECT_NE(log[1].connection, log[2].connection);
    EXPECT_EQ(provider->requestsTo("/connectivity").size(), 1u);
}

// The first provider picks a port, and the second, started after stop(), binds the same one. Over
// plain HTTP the issuer is the base URL plus "/", there is no CA file, and no TLS handshake is
// counted.
TEST(PlainProvider, ServesHTTPOnAFixedPortAndRestarts) {
    standin::Settings settings;
    settings.https = false;
    Provider first(settings);
    ASSERT_TRUE(first.start().ok());
    settings.port = first.port();
    first.stop();

    Provider second(settings);
    ASSERT_TRUE(second.start().ok());
    EXPECT_EQ(second.baseURL(), "http://localhost:" + std::to_string(settings.port));
    EXPECT_EQ(second.issuer(), second.baseURL() + "/");
    EXPECT_EQ(second.caFile(), "");
    httplib::Client cli("127.0.0.1", second.port());
    auto res = cli.Get("/.well-known/jwks.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(second.tlsHandshakes(), 0u);

    Provider clash(settings);
    // A third provider cannot start on the port the second still holds.
    EXPECT_FALSE(clash.start().ok());  // the port is taken
}

}  // namespace
}  // namespace torvexauth::test
