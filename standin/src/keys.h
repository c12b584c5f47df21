// The provider's key material: the local certificate authority with its
// server certificate, and the token signing keys published in the key set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "standin/provider.h"

namespace torvexauth::standin {

using SharedKey = std::shared_ptr<EVP_PKEY>;
using SharedCert = std::shared_ptr<X509>;

struct SigningKey {
    std::string kid;
    SharedKey key;
    SharedCert cert;  // self-signed certificate of `key`
    KeyPublishing publishing;
};

struct TLSMaterial {
    SharedKey authorityKey;
    SharedCert authorityCert;
    SharedKey serverKey;
    SharedCert serverCert;
    SigningKey firstSigningKey;
};

// Loads the material from `stateDir` (making and saving what is missing), or,
// with an empty `stateDir`, returns material made once per process.
std::shared_ptr<const TLSMaterial> loadMaterial(const std::string& stateDir, KeyType keyType,
                                                std::string& error);

std::optional<SigningKey> makeSigningKey(KeyType type, const std::string& kid);

// The signing keys and the key set document built from them. Not locked:
// the provider guards it with its own mutex.
class KeySet {
  public:
    explicit KeySet(SigningKey first);

    std::string add(KeyType type, const std::string& kid, KeyPublishing publishing);
    bool use(const std::string& kid);
    bool setPublishing(const std::string& kid, KeyPublishing publishing);
    const SigningKey& signer() const;
    const SigningKey* find(const std::string& kid) const;
    // A key able to sign `alg`: the signer when its type fits, else a spare key
    // of the fitting type that is not in the key set.
    EVP_PKEY* keyFor(const std::string& alg);
    nlohmann::json document();

  private:
    std::vector<SigningKey> keys_;
    std::size_t signer_ = 0;
    SharedKey spareRSA_;
    SharedKey spareEC_;
    SharedCert foreignECCert_;
};

}  // namespace torvexauth::standin
