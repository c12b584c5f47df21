// OpenSSL helpers: owning handles, keys, certificates, encodings, signatures.
// Failures come back as empty handles or nullopt, never as exceptions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "standin/provider.h"

namespace torvexauth::standin::crypto {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* handle) const {
        Free(handle);
    }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

using Bytes = std::vector<unsigned char>;

PKeyPtr generateKey(KeyType type);
bool isRSA(const EVP_PKEY* key);
bool isEC(const EVP_PKEY* key);

// A self-signed certificate for a token signing key, as providers publish.
X509Ptr makeKeyCertificate(EVP_PKEY* key, const std::string& commonName);
// A local certificate authority, and a server certificate for "localhost"
// and 127.0.0.1 that it signs.
X509Ptr makeAuthorityCertificate(EVP_PKEY* key);
X509Ptr makeServerCertificate(EVP_PKEY* key, X509* authority, EVP_PKEY* authorityKey);

std::string certificatePEM(X509* cert);
std::string privateKeyPEM(EVP_PKEY* key);
X509Ptr certificateFromPEM(const std::string& pem);
PKeyPtr privateKeyFromPEM(const std::string& pem);
Bytes certificateDER(X509* cert);
Bytes publicKeyDER(EVP_PKEY* key);

std::string base64(const Bytes& data);
std::string base64URL(std::string_view data);
std::string base64URL(const Bytes& data);
Bytes sha256(std::string_view data);
Bytes sha1(const Bytes& data);
std::string randomToken(std::size_t bytes);  // base64url of random octets

// RSA modulus and exponent, or EC coordinates, big-endian without sign.
struct PublicNumbers {
    Bytes n, e;  // RSA
    Bytes x, y;  // EC P-256
};
std::optional<PublicNumbers> publicNumbers(EVP_PKEY* key);

// Signature over `input` for a JWS algorithm with this key: PKCS#1 v1.5 for
// RS*, PSS with a digest-sized salt for PS*, r||s for ES256 (RFC 7518).
std::optional<Bytes> sign(const std::string& alg, EVP_PKEY* key, std::string_view input);
std::optional<Bytes> hmacSHA256(std::string_view secret, std::string_view input);

}  // namespace torvexauth::standin::crypto
