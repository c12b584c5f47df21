// RSASSA-PSS signatures whose salt is not the digest length. The provider
// stand-in always signs with a digest-length salt, so these are signed here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "verify/jws.h"
#include "verify_harness.h"

namespace torvexauth::test {
namespace {

// Unpadded base64url: bits go through an accumulator and come out six at a time, and a tail of 2
// or 4 bits is zero-filled, so one byte gives two characters. Only the low pending bits are read,
// so older bits overflowing the unsigned value do no harm.
std::string base64URL(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int pending = 0;
    for (const unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            out.push_back(kAlphabet[(bits >> pending) & 0x3F]);
        }
    }
    if (pending > 0) out.push_back(kAlphabet[(bits << (6 - pending)) & 0x3F]);
    return out;
}

// Signs with RSA-PSS and the given salt length; any OpenSSL failure returns an empty string.
std::string pssSign(EVP_PKEY* key, const char* digest, int saltLength, const std::string& input) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    EVP_PKEY_CTX* keyCtx = nullptr;
    // keyCtx belongs to ctx and is freed with it.
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), &keyCtx, digest, nullptr, nullptr, key, nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(keyCtx, saltLength) != 1) {
        return {};
    }
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t length = 0;
    // The first call only reports the largest signature size; the second signs and sets the real
    // length.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1) return {};
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       input.size()) != 1) {
        return {};
    }
    signature.resize(length);
    return signature;
}

TEST(PSSSalt, ReadFromTheSignature) {
    // A fresh 2048-bit RSA key per run, handed out by the lookup below for every token.
    const PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    ASSERT_TRUE(key);
    const KeyLookup lookup = [&key](const ParsedToken&) -> Result<PKeyPtr> {
        // Adds the reference the returned PKeyPtr takes over, so `key` keeps its own.
        EVP_PKEY_up_ref(key.get());
        return {PKeyPtr(key.get()), {}};
    };
    const struct {
        const char* alg;
        const char* digest;
    } algorithms[] = {{"PS256", "SHA256"}, {"PS384", "SHA384"}, {"PS512", "SHA512"}};
    for (const auto& a : algorithms) {
        // 0 and 20 are plain salt lengths; RSA_PSS_SALTLEN_DIGEST and RSA_PSS_SALTLEN_MAX are
        // OpenSSL's markers for the digest length and for the largest length the key allows.
        for (const int salt : {0, 20, RSA_PSS_SALTLEN_DIGEST, RSA_PSS_SALTLEN_MAX}) {
            SCOPED_TRACE(std::string(a.alg) + " salt " + std::to_string(salt));
            const std::string input = base64URL(R"({"alg":")" + std::string(a.alg) + R"("})") +
                                      "." + base64URL(R"({"sub":"x"})");
            const std::string signature = pssSign(key.get(), a.digest, salt, input);
            ASSERT_FALSE(signature.empty());
            // No time claims are set, so a fake clock at 0 serves.
            FakeRuntime fake(0);
            const TokenCheck check =
                verifyToken(input + "." + base64URL(signature), lookup, fake.runtime());
            // flags of zero means no check failed; text says which one did.
            EXPECT_EQ(check.flags, 0U) << check.text;
            EXPECT_TRUE(check.token.valid);
        }
    }
}

}  // namespace
}  // namespace torvexauth::test
