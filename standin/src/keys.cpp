#include "keys.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace torvexauth::standin {
namespace fs = std::filesystem;
namespace {

SharedKey share(crypto::PkeyPtr key) {
    return SharedKey(key.release(), EVP_PKEY_free);
}
SharedCert share(crypto::X509Ptr cert) {
    return SharedCert(cert.release(), X509_free);
}

std::string key_type_name(KeyType type) {
    switch (type) {
        case KeyType::Rsa2048:
            return "rsa2048";
        case KeyType::Rsa3072:
            return "rsa3072";
        case KeyType::Rsa4096:
            return "rsa4096";
        case KeyType::EcP256:
            return "ec256";
        case KeyType::Rsa1024:
            return "rsa1024";
    }
    return "unknown";
}

// A short, stable key id derived from the public key, so that keys loaded
// from a state folder keep their "kid" across runs.
std::string thumbprint_kid(EVP_PKEY* key) {
    const crypto::Bytes der = crypto::public_key_der(key);
    return crypto::base64url(crypto::sha256(std::string_view(
                                 reinterpret_cast<const char*>(der.data()), der.size())))
        .substr(0, 22);
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const fs::path& path, const std::string& text, bool secret) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out || !(out << text)) return false;
    }
    std::error_code ignored;
    if (secret) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ignored);
    return true;
}

// A key and its certificate kept as "<name>.key" and "<name>.pem"; made by
// `make` when either file is missing or unreadable.
template <class MakeCert>
bool load_or_make(const fs::path& dir, const std::string& name, KeyType type, MakeCert make_cert,
                  SharedKey& key, SharedCert& cert) {
    const fs::path key_path = dir / (name + ".key");
    const fs::path cert_path = dir / (name + ".pem");
    const auto key_text = read_file(key_path);
    const auto cert_text = read_file(cert_path);
    if (key_text && cert_text) {
        auto loaded_key = crypto::private_key_from_pem(*key_text);
        auto loaded_cert = crypto::certificate_from_pem(*cert_text);
        if (loaded_key && loaded_cert) {
            key = share(std::move(loaded_key));
            cert = share(std::move(loaded_cert));
            return true;
        }
    }
    auto new_key = crypto::generate_key(type);
    if (!new_key) return false;
    auto new_cert = make_cert(new_key.get());
    if (!new_cert) return false;
    if (!dir.empty() && (!write_file(key_path, crypto::private_key_pem(new_key.get()), true) ||
                         !write_file(cert_path, crypto::certificate_pem(new_cert.get()), false))) {
        return false;
    }
    key = share(std::move(new_key));
    cert = share(std::move(new_cert));
    return true;
}

std::shared_ptr<const TlsMaterial> make_material(const fs::path& dir, KeyType key_type,
                                                 std::string& error) {
    auto material = std::make_shared<TlsMaterial>();
    // The authority and server keys are EC: quick to make, and TLS does not
    // care. Only the token signing key follows `key_type`.
    if (!load_or_make(dir, "authority", KeyType::EcP256, crypto::make_authority_certificate,
                      material->authority_key, material->authority_cert)) {
        error = "cannot make or load the certificate authority";
        return nullptr;
    }
    auto make_server_cert = [&](EVP_PKEY* key) {
        return crypto::make_server_certificate(key, material->authority_cert.get(),
                                               material->authority_key.get());
    };
    if (!load_or_make(dir, "server", KeyType::EcP256, make_server_cert, material->server_key,
                      material->server_cert)) {
        error = "cannot make or load the server certificate";
        return nullptr;
    }
    SigningKey& signing = material->first_signing_key;
    auto make_signing_cert = [](EVP_PKEY* key) {
        return crypto::make_key_certificate(key, "torvexauth stand-in signing key");
    };
    if (!load_or_make(dir, "signing-" + key_type_name(key_type), key_type, make_signing_cert,
                      signing.key, signing.cert)) {
        error = "cannot make or load the signing key";
        return nullptr;
    }
    signing.kid = thumbprint_kid(signing.key.get());
    return material;
}

nlohmann::json key_entry(const SigningKey& key, X509* foreign_cert) {
    nlohmann::json entry;
    const auto numbers = crypto::public_numbers(key.key.get());
    if (!numbers) return entry;
    if (crypto::is_rsa(key.key.get())) {
        entry = {{"alg", "RS256"},
                 {"kty", "RSA"},
                 {"use", "sig"},
                 {"n", crypto::base64url(numbers->n)},
                 {"e", crypto::base64url(numbers->e)},
                 {"kid", key.kid}};
    } else {
        entry = {{"alg", "ES256"},
                 {"kty", "EC"},
                 {"use", "sig"},
                 {"crv", "P-256"},
                 {"x", crypto::base64url(numbers->x)},
                 {"y", crypto::base64url(numbers->y)},
                 {"kid", key.kid}};
    }
    if (key.publishing.include_x5c) {
        X509* cert = key.publishing.foreign_ec_certificate ? foreign_cert : key.cert.get();
        const crypto::Bytes der = crypto::certificate_der(cert);
        entry["x5t"] = crypto::base64url(crypto::sha1(der));
        entry["x5c"] = nlohmann::json::array({crypto::base64(der)});
    }
    return entry;
}

}  // namespace

std::optional<KeyType> parse_key_type(const std::string& text) {
    for (KeyType type : {KeyType::Rsa2048, KeyType::Rsa3072, KeyType::Rsa4096, KeyType::EcP256,
                         KeyType::Rsa1024}) {
        if (key_type_name(type) == text) return type;
    }
    return std::nullopt;
}

std::shared_ptr<const TlsMaterial> load_material(const std::string& state_dir, KeyType key_type,
                                                 std::string& error) {
    if (!state_dir.empty()) {
        std::error_code ec;
        fs::create_directories(state_dir, ec);
        if (ec) {
            error = "cannot create " + state_dir + ": " + ec.message();
            return nullptr;
        }
        return make_material(state_dir, key_type, error);
    }
    // Without a folder the material is made once per process, so that tests
    // starting many providers neither wait for RSA key generation each time
    // nor have to trust a new authority after every restart.
    static std::mutex mutex;
    static std::shared_ptr<const TlsMaterial> cached[4];
    std::lock_guard lock(mutex);
    auto& slot = cached[static_cast<int>(key_type)];
    if (!slot) slot = make_material({}, key_type, error);
    return slot;
}

std::optional<SigningKey> make_signing_key(KeyType type, const std::string& kid) {
    auto key = crypto::generate_key(type);
    if (!key) return std::nullopt;
    auto cert = crypto::make_key_certificate(key.get(), "torvexauth stand-in signing key");
    if (!cert) return std::nullopt;
    SigningKey made;
    made.kid = kid.empty() ? thumbprint_kid(key.get()) : kid;
    made.key = share(std::move(key));
    made.cert = share(std::move(cert));
    return made;
}

KeySet::KeySet(SigningKey first) {
    keys_.push_back(std::move(first));
}

std::string KeySet::add(KeyType type, const std::string& kid, KeyPublishing publishing) {
    auto made = make_signing_key(type, kid);
    if (!made) return {};
    made->publishing = publishing;
    keys_.push_back(std::move(*made));
    return keys_.back().kid;
}

bool KeySet::use(const std::string& kid) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i].kid == kid) {
            signer_ = i;
            return true;
        }
    }
    return false;
}

bool KeySet::set_publishing(const std::string& kid, KeyPublishing publishing) {
    for (auto& key : keys_) {
        if (key.kid == kid) {
            key.publishing = publishing;
            return true;
        }
    }
    return false;
}

const SigningKey& KeySet::signer() const {
    return keys_[signer_];
}

const SigningKey* KeySet::find(const std::string& kid) const {
    for (const auto& key : keys_) {
        if (key.kid == kid) return &key;
    }
    return nullptr;
}

EVP_PKEY* KeySet::key_for(const std::string& alg) {
    EVP_PKEY* signer_key = signer().key.get();
    if (alg.starts_with("ES")) {
        if (crypto::is_ec(signer_key)) return signer_key;
        if (!spare_ec_) spare_ec_ = share(crypto::generate_key(KeyType::EcP256));
        return spare_ec_.get();
    }
    if (crypto::is_rsa(signer_key)) return signer_key;
    if (!spare_rsa_) spare_rsa_ = share(crypto::generate_key(KeyType::Rsa2048));
    return spare_rsa_.get();
}

nlohmann::json KeySet::document() {
    const bool needs_foreign = std::any_of(keys_.begin(), keys_.end(), [](const SigningKey& key) {
        return key.publishing.published && key.publishing.foreign_ec_certificate;
    });
    if (needs_foreign && !foreign_ec_cert_) {
        auto ec_key = crypto::generate_key(KeyType::EcP256);
        if (ec_key) {
            foreign_ec_cert_ =
                share(crypto::make_key_certificate(ec_key.get(), "torvexauth stand-in EC key"));
        }
    }
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& key : keys_) {
        if (key.publishing.published) keys.push_back(key_entry(key, foreign_ec_cert_.get()));
    }
    return {{"keys", keys}};
}

}  // namespace torvexauth::standin
