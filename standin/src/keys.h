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

struct TlsMaterial {
    SharedKey authority_key;
    SharedCert authority_cert;
    SharedKey server_key;
    SharedCert server_cert;
    SigningKey first_signing_key;
};

// Loads the material from `state_dir` (making and saving what is missing), or,
// with an empty `state_dir`, returns material made once per process.
std::shared_ptr<const TlsMaterial> load_material(const std::string& state_dir, KeyType key_type,
                                                 std::string& error);

std::optional<SigningKey> make_signing_key(KeyType type, const std::string& kid);

// The signing keys and the key set document built from them. Not locked:
// the provider guards it with its own mutex.
class KeySet {
  public:
    explicit KeySet(SigningKey first);

    std::string add(KeyType type, const std::string& kid, KeyPublishing publishing);
    bool use(const std::string& kid);
    bool set_publishing(const std::string& kid, KeyPublishing publishing);
    const SigningKey& signer() const;
    const SigningKey* find(const std::string& kid) const;
    // A key able to sign `alg`: the signer when its type fits, else a spare key
    // of the fitting type that is not in the key set.
    EVP_PKEY* key_for(const std::string& alg);
    nlohmann::json document();

  private:
    std::vector<SigningKey> keys_;
    std::size_t signer_ = 0;
    SharedKey spare_rsa_;
    SharedKey spare_ec_;
    SharedCert foreign_ec_cert_;
};

}  // namespace torvexauth::standin
