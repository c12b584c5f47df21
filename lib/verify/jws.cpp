#include "verify/jws.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <chrono>
#include <limits>

#include "core/base64.h"
#include "core/json_decode.h"
#include "core/whole_numbers.h"

namespace torvexauth::internal {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct OpenSSLFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
template <class T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;

// The names of RFC 7518 section 3.1 that we know. Only the RSA families can
// verify with the key that the lookup returns; the others are known so that a
// token using them is refused at its signature, not as unreadable.
enum class Family { PKCS1, PSS, HMAC, ECDSA, None };

struct Algorithm {
    std::string_view name;
    Family family;
    const char* digest;  // OpenSSL's name of the hash, for the RSA families
};

constexpr std::array<Algorithm, 13> kAlgorithms{{
    {"RS256", Family::PKCS1, "SHA256"},
    {"RS384", Family::PKCS1, "SHA384"},
    {"RS512", Family::PKCS1, "SHA512"},
    {"PS256", Family::PSS, "SHA256"},
    {"PS384", Family::PSS, "SHA384"},
    {"PS512", Family::PSS, "SHA512"},
    {"HS256", Family::HMAC, nullptr},
    {"HS384", Family::HMAC, nullptr},
    {"HS512", Family::HMAC, nullptr},
    {"ES256", Family::ECDSA, nullptr},
    {"ES384", Family::ECDSA, nullptr},
    {"ES512", Family::ECDSA, nullptr},
    {"none", Family::None, nullptr},
}};

const Algorithm* findAlgorithm(std::string_view name) {
    for (const Algorithm& algorithm : kAlgorithms) {
        if (algorithm.name == name) return &algorithm;
    }
    return nullptr;
}

const Algorithm* algorithmOf(const ParsedToken& token) {
    const auto alg = token.header.find("alg");
    if (alg == token.header.end() || !alg->is_string()) return nullptr;
    return findAlgorithm(alg->get_ref<const std::string&>());
}

constexpr int kMinimumRSABits = 2048;

TokenCheck failure(unsigned flag, std::string text) {
    TokenCheck check;
    check.flags = flag;
    check.text = std::move(text);
    return check;
}

// A header or claims segment: base64url of a JSON object (RFC 7515 section 7.1).
// The token came in a provider answer; its parts are held to the same size and
// depth as the answer before a document tree is built from them.
std::optional<nlohmann::json> decodeObjectSegment(std::string_view segment) {
    const std::optional<std::string> bytes = base64URLDecode(segment);
    if (!bytes) return std::nullopt;
    if (checkJSON(*bytes, JSONLimits{})) return std::nullopt;
    try {
        nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
        if (value.is_discarded() || !value.is_object()) return std::nullopt;
        return value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// RSASSA-PKCS1-v1_5 or RSASSA-PSS (RFC 7518 sections 3.3 and 3.5). For PSS the
// MGF1 hash is the message hash, and the salt length is read from the
// signature rather than fixed, as RFC 7518 leaves the salt to the signer.
bool rsaVerifies(const Algorithm& algorithm, EVP_PKEY* key, const ParsedToken& token) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
    if (EVP_DigestVerifyInit_ex(ctx.get(), &keyCtx, algorithm.digest, nullptr, nullptr, key,
                                nullptr) != 1) {
        return false;
    }
    if (algorithm.family == Family::PSS) {
        if (EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(keyCtx, algorithm.digest, nullptr) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(keyCtx, RSA_PSS_SALTLEN_AUTO) != 1) {
            return false;
        }
    } else if (EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    const auto* signature = reinterpret_cast<const unsigned char*>(token.signature.data());
    const auto* input = reinterpret_cast<const unsigned char*>(token.signingInput.data());
    return EVP_DigestVerify(ctx.get(), signature, token.signature.size(), input,
                            token.signingInput.size()) == 1;
}

// Returns the failure's text, or nothing when the signature verifies.
std::optional<std::string> signatureFailure(const Algorithm& algorithm, EVP_PKEY* key,
                                            const ParsedToken& token) {
    switch (algorithm.family) {
        case Family::PKCS1:
        case Family::PSS: {
            const bool verified = rsaVerifies(algorithm, key, token);
            // A failed verification leaves reasons on the thread's error queue
            // that would otherwise surface in an unrelated later report.
            ERR_clear_error();
            if (verified) return std::nullopt;
            return "signature is invalid";
        }
        case Family::HMAC:
        case Family::ECDSA:
            return "key is of invalid type for " + std::string(algorithm.name);
        case Family::None:
            return std::string("unsigned tokens are not accepted");
    }
    return std::string("signature is invalid");
}

// A time claim as it is tested: truncated to whole seconds; absent, not a
// number or 0 means "not tested". Compared as doubles so that a value beyond
// 64 bits still compares correctly with the clock.
std::optional<double> testedTime(const nlohmann::json& claims, const char* name) {
    const std::optional<double> value = numberClaim(claims, name);
    if (!value) return std::nullopt;
    const double whole = truncToWhole(*value);
    if (whole == 0) return std::nullopt;
    return whole;
}

// "exp", "iat", "nbf" against one clock reading (RFC 7519 sections 4.1.4 to
// 4.1.6), without leeway. Each failure replaces the text of the previous one.
void testTimes(TokenCheck& check, std::int64_t nowSeconds) {
    const auto now = static_cast<double>(nowSeconds);
    const nlohmann::json& claims = check.token.claims;
    if (const auto exp = testedTime(claims, "exp"); exp && now > *exp) {
        check.flags |= kExpired;
        check.text = "Token is expired";
    }
    if (const auto iat = testedTime(claims, "iat"); iat && now < *iat) {
        check.flags |= kIssuedAt;
        check.text = "Token used before issued";
    }
    if (const auto nbf = testedTime(claims, "nbf"); nbf && now < *nbf) {
        check.flags |= kNotValidYet;
        check.text = "Token is not valid yet";
    }
}

Result<PKeyPtr> keyError(std::string text) {
    ERR_clear_error();
    return {nullptr, Error::plain(std::move(text))};
}

}  // namespace

std::string TokenCheck::failureText() const {
    return text.empty() ? "token is invalid" : text;
}

std::optional<double> numberClaim(const nlohmann::json& claims, const char* name) {
    const auto found = claims.find(name);
    if (found == claims.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

std::optional<std::int64_t> wholeSeconds(const nlohmann::json& claims, const char* name) {
    const std::optional<double> value = numberClaim(claims, name);
    if (!value) return std::nullopt;
    const double whole = truncToWhole(*value);
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double kLimit = 9223372036854775808.0;
    if (whole >= kLimit || whole < -kLimit) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::int64_t clockSeconds(const Runtime& runtime) {
    // duration_cast truncates toward zero: the fraction of the second is dropped.
    return std::chrono::duration_cast<std::chrono::seconds>(runtime.now().time_since_epoch())
        .count();
}

TokenCheck parseUnverified(std::string_view token) {
    const std::size_t first = token.find('.');
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return failure(kMalformed, "token does not have three segments");
    }
    TokenCheck check;
    ParsedToken& parsed = check.token;
    auto header = decodeObjectSegment(token.substr(0, first));
    if (!header) return failure(kMalformed, "token header is not a base64url JSON object");
    auto claims = decodeObjectSegment(token.substr(first + 1, second - first - 1));
    if (!claims) return failure(kMalformed, "token claims are not a base64url JSON object");
    auto signature = base64URLDecode(token.substr(second + 1));
    if (!signature) return failure(kMalformed, "token signature is not base64url");
    parsed.header = std::move(*header);
    parsed.claims = std::move(*claims);
    parsed.signature = std::move(*signature);
    parsed.signingInput = std::string(token.substr(0, second));

    const auto alg = parsed.header.find("alg");
    if (alg == parsed.header.end() || !alg->is_string()) {
        return failure(kUnverifiable, "token header has no \"alg\" text");
    }
    if (findAlgorithm(alg->get_ref<const std::string&>()) == nullptr) {
        return failure(kUnverifiable, "signing method " + alg->dump() + " is unknown");
    }
    return check;
}

TokenCheck verifyToken(std::string_view token, const KeyLookup& lookup, const Runtime& runtime) {
    TokenCheck check = parseUnverified(token);
    if (check.failed()) return check;

    Result<PKeyPtr> key = lookup(check.token);
    if (key.err) {
        check.flags = kUnverifiable;
        check.text = key.err.text();
        return check;
    }

    testTimes(check, clockSeconds(runtime));

    if (auto text = signatureFailure(*algorithmOf(check.token), key.value.get(), check.token)) {
        check.flags |= kSignatureInvalid;
        check.text = std::move(*text);
    }
    check.token.valid = !check.failed();
    return check;
}

Result<PKeyPtr> rsaKeyFromPEM(std::string_view pem) {
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return keyError("certificate is too large");
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return keyError("out of memory reading the certificate");

    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long length = 0;
    const int read = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length);
    const OpenSSLPtr<char> name(rawName);
    const OpenSSLPtr<char> header(rawHeader);
    const OpenSSLPtr<unsigned char> data(rawData);
    if (read != 1) return keyError("certificate is not a PEM block");

    // The block's label is not trusted: its bytes decide what it holds.
    const unsigned char* cursor = data.get();
    PKeyPtr key(d2i_PUBKEY(nullptr, &cursor, length));
    if (!key) {
        cursor = data.get();
        const X509Ptr cert(d2i_X509(nullptr, &cursor, length));
        if (!cert) return keyError("PEM block holds neither a public key nor a certificate");
        key.reset(X509_get_pubkey(cert.get()));
        if (!key) return keyError("certificate's public key cannot be read");
    }
    if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return keyError("key is not an RSA public key");
    // RFC 7518 section 3.3: "A key of size 2048 bits or larger MUST be used"
    // (and the same for PS256 to PS512 in section 3.5).
    if (const int bits = EVP_PKEY_get_bits(key.get()); bits < kMinimumRSABits) {
        return keyError("RSA key of " + std::to_string(bits) + " bits is too short: at least " +
                        std::to_string(kMinimumRSABits) + " bits are required");
    }
    ERR_clear_error();
    return {std::move(key), {}};
}

std::optional<std::string> keyIDOf(const ParsedToken& token) {
    const auto kid = token.header.find("kid");
    if (kid == token.header.end() || !kid->is_string()) return std::nullopt;
    return kid->get<std::string>();
}

}  // namespace torvexauth::internal
