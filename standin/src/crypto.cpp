#include "crypto.h"

#include <cstdint>
#include <ctime>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace torvexauth::standin::crypto {
namespace {

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the text is copied before the caller frees
    // the BIO; a failed or empty BIO gives an empty string.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

BioPtr bioOver(const std::string& text) {
    // A read-only memory BIO over the string's buffer, so the string must outlive the BIO, as it
    // does in both callers.
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool setRandomSerial(X509* cert) {
    // Eight random octets give a 64-bit serial.
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) return false;
    raw[0] &= 0x7f;  // keep the serial positive
    BnPtr serial(BN_bin2bn(raw, sizeof raw, nullptr));
    return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool setName(X509_NAME* name, const std::string& commonName) {
    // Issuer names are taken from subjects built here, so a signed certificate's issuer name
    // equals its authority's subject.
    return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>("torvexauth stand-in"),
                                      -1, -1, 0) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                      -1, -1, 0) == 1;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are set so that extensions such as the key identifiers can be derived
    // from the two certificates.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

struct CertificateRequest {
    EVP_PKEY* key = nullptr;
    std::string commonName;
    X509* issuer = nullptr;  // nullptr: self-signed
    EVP_PKEY* issuerKey = nullptr;
    // The 3650 days apply to key and authority certificates; the server certificate overrides it.
    long validDays = 3650;
    std::vector<std::pair<int, const char*>> extensions;
};

X509Ptr makeCertificate(const CertificateRequest& request) {
    X509Ptr cert(X509_new());
    // Version value 2 means X.509 v3, which extensions require.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get())) return {};
    // Start a day early so that a client whose clock lags still accepts it.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.validDays * 86400)) {
        return {};
    }
    if (!setName(X509_get_subject_name(cert.get()), request.commonName)) return {};
    // Without an issuer, the certificate is its own issuer, for both its issuer name and its
    // extensions.
    X509* issuer = request.issuer ? request.issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1 ||
        X509_set_pubkey(cert.get(), request.key) != 1) {
        return {};
    }
    // Extensions come after the public key is set, because a subject key identifier of "hash" is
    // computed from that key.
    for (const auto& [nid, value] : request.extensions) {
        if (!addExtension(cert.get(), issuer, nid, value)) return {};
    }
    // Self-signed certificates sign with their own key.
    EVP_PKEY* signer = request.issuerKey ? request.issuerKey : request.key;
    if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return {};
    return cert;
}

const EVP_MD* digestFor(const std::string& alg) {
    // The digest comes from the last three characters of a five-character name: "RS256" → sha256,
    // "ES384" → sha384. Any other length, or other digits, gives nullptr.
    const std::string bits = alg.size() == 5 ? alg.substr(2) : std::string();
    if (bits == "256") return EVP_sha256();
    if (bits == "384") return EVP_sha384();
    if (bits == "512") return EVP_sha512();
    return nullptr;
}

Bytes bignumParam(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
    BnPtr number(raw);
    // BN_num_bytes gives the minimal big-endian length with no leading zeros; a zero value would
    // give empty bytes, which publicNumbers treats as failure.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), out.data());
    return out;
}

// ECDSA signatures come out DER-encoded; JWS wants the two 32-octet halves.
std::optional<Bytes> derToRawECDSA(const Bytes& der) {
    const unsigned char* cursor = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    if (!sig) return std::nullopt;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    Bytes raw(64);
    // BN_bn2binpad left-pads each half to 32 octets and fails if a value does not fit, so only
    // P-256-sized signatures convert.
    if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) {
        return std::nullopt;
    }
    return raw;
}

}  // namespace

PKeyPtr generateKey(KeyType type) {
    switch (type) {
        case KeyType::RSA2048:
            return PKeyPtr(EVP_RSA_gen(2048));
        case KeyType::RSA3072:
            return PKeyPtr(EVP_RSA_gen(3072));
        case KeyType::RSA4096:
            return PKeyPtr(EVP_RSA_gen(4096));
        case KeyType::ECP256:
            return PKeyPtr(EVP_EC_gen("P-256"));
        case KeyType::RSA1024:
            return PKeyPtr(EVP_RSA_gen(1024));
    }
    // Reached only for a KeyType value outside the named cases.
    return {};
}

bool isRSA(const EVP_PKEY* key) {
    return key && EVP_PKEY_is_a(key, "RSA");
}
bool isEC(const EVP_PKEY* key) {
    return key && EVP_PKEY_is_a(key, "EC");
}

X509Ptr makeKeyCertificate(EVP_PKEY* key, const std::string& commonName) {
    // A self-signed end-entity certificate (CA:FALSE) that may only sign.
    return makeCertificate({.key = key,
                            .commonName = commonName,
                            .extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                           {NID_key_usage, "critical,digitalSignature"}}});
}

X509Ptr makeAuthorityCertificate(EVP_PKEY* key) {
    // pathlen:0 limits the authority to signing end-entity certificates. Its subject key
    // identifier is what the server certificate's "keyid:always" authority key identifier refers
    // to.
    return makeCertificate({.key = key,
                            .commonName = "torvexauth stand-in authority",
                            .extensions = {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                           {NID_subject_key_identifier, "hash"}}});
}

// The server also plays the product's web site under a name of its own
// ("*.localhost" is loopback to curl), so a client opens one connection per
// site, as it does against the real hosts.
constexpr const char* kServerNames = "DNS:localhost,DNS:product.localhost,IP:127.0.0.1";

X509Ptr makeServerCertificate(EVP_PKEY* key, X509* authority, EVP_PKEY* authorityKey) {
    // Valid for 825 days, for server authentication, under the names in kServerNames.
    return makeCertificate({.key = key,
                            .commonName = "localhost",
                            .issuer = authority,
                            .issuerKey = authorityKey,
                            .validDays = 825,
                            .extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                           {NID_key_usage, "critical,digitalSignature"},
                                           {NID_ext_key_usage, "serverAuth"},
                                           {NID_subject_alt_name, kServerNames},
                                           {NID_authority_key_identifier, "keyid:always"}}});
}

std::string certificatePEM(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // An empty string signals any failure.
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    return bioText(bio.get());
}

std::string privateKeyPEM(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    return bioText(bio.get());
}

X509Ptr certificateFromPEM(const std::string& pem) {
    BioPtr bio = bioOver(pem);
    // Only the first certificate in the text is read.
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PKeyPtr privateKeyFromPEM(const std::string& pem) {
    BioPtr bio = bioOver(pem);
    return PKeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Bytes certificateDER(X509* cert) {
    // Two passes: the first call only measures, and the second writes and advances the cursor.
    const int size = i2d_X509(cert, nullptr);
    if (size <= 0) return {};
    Bytes out(static_cast<std::size_t>(size));
    unsigned char* cursor = out.data();
    i2d_X509(cert, &cursor);
    return out;
}

Bytes publicKeyDER(EVP_PKEY* key) {
    const int size = i2d_PUBKEY(key, nullptr);
    if (size <= 0) return {};
    Bytes out(static_cast<std::size_t>(size));
    unsigned char* cursor = out.data();
    i2d_PUBKEY(key, &cursor);
    return out;
}

std::string base64(const Bytes& data) {
    // EVP_EncodeBlock writes 4 characters per 3 octets plus a NUL. For 5 octets the buffer is
    // 4*((5+2)/3)+1 = 9, and resizing to the returned 8 drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                     static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

std::string base64URL(const Bytes& data) {
    std::string out = base64(data);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::string base64URL(std::string_view data) {
    return base64URL(Bytes(data.begin(), data.end()));
}

Bytes sha256(std::string_view data) {
    Bytes out(32);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
}

Bytes sha1(const Bytes& data) {
    Bytes out(20);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr);
    return out;
}

std::string randomToken(std::size_t bytes) {
    Bytes raw(bytes);
    // An empty token signals that the random generator failed.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    return base64URL(raw);
}

std::optional<PublicNumbers> publicNumbers(EVP_PKEY* key) {
    PublicNumbers numbers;
    if (isRSA(key)) {
        numbers.n = bignumParam(key, OSSL_PKEY_PARAM_RSA_N);
        numbers.e = bignumParam(key, OSSL_PKEY_PARAM_RSA_E);
        if (numbers.n.empty() || numbers.e.empty()) return std::nullopt;
        return numbers;
    }
    if (isEC(key)) {
        numbers.x = bignumParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
        numbers.y = bignumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
        if (numbers.x.empty() || numbers.y.empty()) return std::nullopt;
        // Coordinates have a fixed width of 32 octets in a JWK.
        numbers.x.insert(numbers.x.begin(), 32 - std::min<std::size_t>(32, numbers.x.size()), 0);
        numbers.y.insert(numbers.y.begin(), 32 - std::min<std::size_t>(32, numbers.y.size()), 0);
        return numbers;
    }
    return std::nullopt;
}

std::optional<Bytes> sign(const std::string& alg, EVP_PKEY* key, std::string_view input) {
    const EVP_MD* md = digestFor(alg);
    // RS and PS names need an RSA key, and ES names need an EC key.
    const bool rsaAlg = alg.starts_with("RS") || alg.starts_with("PS");
    if (!md || (rsaAlg && !isRSA(key)) || (alg.starts_with("ES") && !isEC(key))) {
        return std::nullopt;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1) return std::nullopt;
    // PS signatures switch to PSS padding with a salt as long as the digest.
    if (alg.starts_with("PS") &&
        (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
        return std::nullopt;
    }
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    // The first call only asks for the maximum size; the second signs. DER ECDSA signatures vary
    // in length, hence the resize.
    if (EVP_DigestSign(ctx.get(), nullptr, &size, data, input.size()) != 1) return std::nullopt;
    Bytes out(size);
    if (EVP_DigestSign(ctx.get(), out.data(), &size, data, input.size()) != 1) return std::nullopt;
    out.resize(size);
    // ES signatures leave DER as 64 raw octets, or nullopt if the conversion fails.
    if (alg.starts_with("ES")) return derToRawECDSA(out);
    return out;
}

std::optional<Bytes> hmacSHA256(std::string_view secret, std::string_view input) {
    // The buffer starts at the largest digest size and is cut to the 32 octets HMAC-SHA256 writes.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(),
              &size)) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

}  // namespace torvexauth::standin::crypto
