/*
 * Makes, loads and publishes the provider's keys. loadMaterial either reads the authority, server
 * and signing key pairs from a state folder, making and saving any pair that is missing, or builds
 * them once per process for each key type. The server certificate is signed with the authority's
 * key, so the authority comes first. KeySet starts from the material's signing key, may gain more
 * keys, picks the signer by kid and renders the published keys as a key set document. It makes
 * spare keys and the foreign EC certificate only on first need. OpenSSL objects sit in shared
 * pointers with their free functions, so providers can share material.
 */
#include "keys.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace torvexauth::standin {
namespace fs = std::filesystem;
namespace {

// Ownership moves out of the unique handle into a shared pointer that calls EVP_PKEY_free when its
// last holder lets go.
SharedKey share(crypto::PKeyPtr key) {
    return SharedKey(key.release(), EVP_PKEY_free);
}
SharedCert share(crypto::X509Ptr cert) {
    return SharedCert(cert.release(), X509_free);
}

// These names are both the --key-type values matched by parseKeyType and part of saved file names
// ("signing-rsa2048"), so a change here changes both.
std::string keyTypeName(KeyType type) {
    switch (type) {
        case KeyType::RSA2048:
            return "rsa2048";
        case KeyType::RSA3072:
            return "rsa3072";
        case KeyType::RSA4096:
            return "rsa4096";
        case KeyType::ECP256:
            return "ec256";
        case KeyType::RSA1024:
            return "rsa1024";
    }
    return "unknown";
}

// A short, stable key id derived from the public key, so that keys loaded
// from a state folder keep their "kid" across runs.
std::string thumbprintKid(EVP_PKEY* key) {
    // SHA-256 of the DER public key is 32 bytes, which base64url gives as 43 characters; the first
    // 22 are kept. The same key always yields the same kid.
    const crypto::Bytes der = crypto::publicKeyDER(key);
    return crypto::base64URL(crypto::sha256(std::string_view(
                                 reinterpret_cast<const char*>(der.data()), der.size())))
        .substr(0, 22);
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const fs::path& path, const std::string& text, bool secret) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The inner block closes the stream before permissions are set. A failed open or write
        // returns false.
        if (!out || !(out << text)) return false;
    }
    std::error_code ignored;
    // Private keys become owner read and write only. A permissions error is ignored, so the write
    // still counts as done.
    if (secret) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ignored);
    return true;
}

// A key and its certificate kept as "<name>.key" and "<name>.pem"; made by
// `make` when either file is missing or unreadable.
template <class MakeCert>
bool loadOrMake(const fs::path& dir, const std::string& name, KeyType type, MakeCert makeCert,
                SharedKey& key, SharedCert& cert) {
    const fs::path keyPath = dir / (name + ".key");
    const fs::path certPath = dir / (name + ".pem");
    const auto keyText = readFile(keyPath);
    const auto certText = readFile(certPath);
    // A saved pair is reused only when both files read and both parse. Otherwise a new key and
    // certificate are made and both files rewritten, so the key always matches its certificate.
    if (keyText && certText) {
        auto loadedKey = crypto::privateKeyFromPEM(*keyText);
        auto loadedCert = crypto::certificateFromPEM(*certText);
        if (loadedKey && loadedCert) {
            key = share(std::move(loadedKey));
            cert = share(std::move(loadedCert));
            return true;
        }
    }
    auto newKey = crypto::generateKey(type);
    if (!newKey) return false;
    auto newCert = makeCert(newKey.get());
    if (!newCert) return false;
    // With an empty `dir` nothing is written and the pair lives only in memory.
    if (!dir.empty() && (!writeFile(keyPath, crypto::privateKeyPEM(newKey.get()), true) ||
                         !writeFile(certPath, crypto::certificatePEM(newCert.get()), false))) {
        return false;
    }
    key = share(std::move(newKey));
    cert = share(std::move(newCert));
    return true;
}

std::shared_ptr<const TLSMaterial> makeMaterial(const fs::path& dir, KeyType keyType,
                                                std::string& error) {
    auto material = std::make_shared<TLSMaterial>();
    // The authority and server keys are EC: quick to make, and TLS does not
    // care. Only the token signing key follows `keyType`.
    if (!loadOrMake(dir, "authority", KeyType::ECP256, crypto::makeAuthorityCertificate,
                    material->authorityKey, material->authorityCert)) {
        error = "cannot make or load the certificate authority";
        return nullptr;
    }
    // The lambda reads the authority's key and certificate from `material`, so it may only run
    // after the authority's loadOrMake has filled them.
    auto makeServerCert = [&](EVP_PKEY* key) {
        return crypto::makeServerCertificate(key, material->authorityCert.get(),
                                             material->authorityKey.get());
    };
    if (!loadOrMake(dir, "server", KeyType::ECP256, makeServerCert, material->serverKey,
                    material->serverCert)) {
        error = "cannot make or load the server certificate";
        return nullptr;
    }
    SigningKey& signing = material->firstSigningKey;
    auto makeSigningCert = [](EVP_PKEY* key) {
        return crypto::makeKeyCertificate(key, "torvexauth stand-in signing key");
    };
    // The file name carries the key type, so, for example, signing-ec256 and signing-rsa2048 can
    // sit side by side in one folder.
    if (!loadOrMake(dir, "signing-" + keyTypeName(keyType), keyType, makeSigningCert, signing.key,
                    signing.cert)) {
        error = "cannot make or load the signing key";
        return nullptr;
    }
    // The kid is not saved but derived again from the loaded key, so it stays the same across
    // runs.
    signing.kid = thumbprintKid(signing.key.get());
    return material;
}

// Builds one key entry; on failure to read the public numbers it returns an empty object. Any key
// that is not RSA is written as an ES256 key on P-256.
nlohmann::json keyEntry(const SigningKey& key, X509* foreignCert) {
    nlohmann::json entry;
    const auto numbers = crypto::publicNumbers(key.key.get());
    if (!numbers) return entry;
    if (crypto::isRSA(key.key.get())) {
        entry = {{"alg", "RS256"},
                 {"kty", "RSA"},
                 {"use", "sig"},
                 {"n", crypto::base64URL(numbers->n)},
                 {"e", crypto::base64URL(numbers->e)},
                 {"kid", key.kid}};
    } else {
        entry = {{"alg", "ES256"},
                 {"kty", "EC"},
                 {"use", "sig"},
                 {"crv", "P-256"},
                 {"x", crypto::base64URL(numbers->x)},
                 {"y", crypto::base64URL(numbers->y)},
                 {"kid", key.kid}};
    }
    if (key.publishing.includeX5c) {
        // With foreignECCertificate, x5c holds a certificate of another EC key rather than this
        // key's own. x5t is the SHA-1 of whichever certificate is published, so it matches x5c but
        // not the key numbers.
        X509* cert = key.publishing.foreignECCertificate ? foreignCert : key.cert.get();
        const crypto::Bytes der = crypto::certificateDER(cert);
        entry["x5t"] = crypto::base64URL(crypto::sha1(der));
        entry["x5c"] = nlohmann::json::array({crypto::base64(der)});
    }
    return entry;
}

}  // namespace

// Exact comparison with each name: "ec256" gives ECP256, "EC256" gives nullopt.
std::optional<KeyType> parseKeyType(const std::string& text) {
    for (KeyType type : {KeyType::RSA2048, KeyType::RSA3072, KeyType::RSA4096, KeyType::ECP256,
                         KeyType::RSA1024}) {
        if (keyTypeName(type) == text) return type;
    }
    return std::nullopt;
}

std::shared_ptr<const TLSMaterial> loadMaterial(const std::string& stateDir, KeyType keyType,
                                                std::string& error) {
    if (!stateDir.empty()) {
        std::error_code ec;
        // create_directories reports no error when the folder already exists.
        fs::create_directories(stateDir, ec);
        if (ec) {
            error = "cannot create " + stateDir + ": " + ec.message();
            return nullptr;
        }
        return makeMaterial(stateDir, keyType, error);
    }
    // Without a folder the material is made once per process, so that tests
    // starting many providers neither wait for RSA key generation each time
    // nor have to trust a new authority after every restart.
    static std::mutex mutex;
    static std::shared_ptr<const TLSMaterial> cached[4];
    std::lock_guard lock(mutex);
    // One slot per key type. The lock is held during generation, so concurrent callers wait and
    // then share one result. A failed makeMaterial leaves the slot empty, so a later call tries
    // again.
    auto& slot = cached[static_cast<int>(keyType)];
    if (!slot) slot = makeMaterial({}, keyType, error);
    return slot;
}

std::optional<SigningKey> makeSigningKey(KeyType type, const std::string& kid) {
    auto key = crypto::generateKey(type);
    if (!key) return std::nullopt;
    auto cert = crypto::makeKeyCertificate(key.get(), "torvexauth stand-in signing key");
    if (!cert) return std::nullopt;
    SigningKey made;
    // An empty kid means the thumbprint of the new key.
    made.kid = kid.empty() ? thumbprintKid(key.get()) : kid;
    made.key = share(std::move(key));
    made.cert = share(std::move(cert));
    return made;
}

KeySet::KeySet(SigningKey first) {
    keys_.push_back(std::move(first));
}

// Returns an empty kid when making the key fails. A given kid is not checked against existing
// ones; find, use and setPublishing then act on the earliest match.
std::string KeySet::add(KeyType type, const std::string& kid, KeyPublishing publishing) {
    auto made = makeSigningKey(type, kid);
    if (!made) return {};
    made->publishing = publishing;
    keys_.push_back(std::move(*made));
    return keys_.back().kid;
}

// signer_ is an index into keys_. This class only appends keys, so a stored index stays valid.
bool KeySet::use(const std::string& kid) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i].kid == kid) {
            signer_ = i;
            return true;
        }
    }
    return false;
}

bool KeySet::setPublishing(const std::string& kid, KeyPublishing publishing) {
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

// A signer of the other type gets a spare key, made on first use and then reused. For example,
// "ES256" with an RSA signer yields a spare P-256 key. Any alg not starting with "ES" counts as
// RSA. Spare keys are not in keys_, so they never appear in document().
EVP_PKEY* KeySet::keyFor(const std::string& alg) {
    EVP_PKEY* signerKey = signer().key.get();
    if (alg.starts_with("ES")) {
        if (crypto::isEC(signerKey)) return signerKey;
        if (!spareEC_) spareEC_ = share(crypto::generateKey(KeyType::ECP256));
        return spareEC_.get();
    }
    if (crypto::isRSA(signerKey)) return signerKey;
    if (!spareRSA_) spareRSA_ = share(crypto::generateKey(KeyType::RSA2048));
    return spareRSA_.get();
}

nlohmann::json KeySet::document() {
    // The foreign certificate is made once, and only when a published key asks for it. Its EC
    // private key is dropped at once, since only the certificate is published.
    const bool needsForeign = std::any_of(keys_.begin(), keys_.end(), [](const SigningKey& key) {
        return key.publishing.published && key.publishing.foreignECCertificate;
    });
    if (needsForeign && !foreignECCert_) {
        auto ecKey = crypto::generateKey(KeyType::ECP256);
        if (ecKey) {
            foreignECCert_ =
                share(crypto::makeKeyCertificate(ecKey.get(), "torvexauth stand-in EC key"));
        }
    }
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& key : keys_) {
        // An unpublished key can still be the signer; it is only left out of the document.
        if (key.publishing.published) keys.push_back(keyEntry(key, foreignECCert_.get()));
    }
    return {{"keys", keys}};
}

}  // namespace torvexauth::standin
