#include "standin/provider.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "connections.h"
#include "crypto.h"
#include "listener.h"
#include "provider_state.h"
#include "token_answer.h"

#ifndef TORVEX_STANDIN_DEFAULT_CLIENT_ID
#define TORVEX_STANDIN_DEFAULT_CLIENT_ID "0123456789abcdefABCDEF0123456789"
#endif
#ifndef TORVEX_STANDIN_DEFAULT_AUDIENCE
#define TORVEX_STANDIN_DEFAULT_AUDIENCE "https://api.torvex.example.com"
#endif
#ifndef TORVEX_STANDIN_DEFAULT_SCOPE_ID
#define TORVEX_STANDIN_DEFAULT_SCOPE_ID "torvex:api"
#endif

namespace torvexauth::standin {
namespace fs = std::filesystem;

namespace {

using State = Provider::State;

// Makes a private temporary folder only when no CA file path was given, and records it in tempDir
// so stop() deletes it. mkdtemp rewrites the six X's in place, which is why the string's own
// buffer is passed. The file is truncated and rewritten on every call.
Result writeCAFile(State& state) {
    if (state.caFile.empty()) {
        std::string pattern = (fs::temp_directory_path() / "torvexauth-standin-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return {"cannot make a temporary folder"};
        state.tempDir = pattern;
        state.caFile = (fs::path(pattern) / "ca.pem").string();
    }
    std::ofstream out(state.caFile, std::ios::binary | std::ios::trunc);
    if (!out || !(out << crypto::certificatePEM(state.material->authorityCert.get()))) {
        return {"cannot write the authority certificate to " + state.caFile};
    }
    return {};
}

}  // namespace

Provider::Provider(Settings settings) : state_(std::make_unique<State>()) {
    // Empty fields fall back to the compiled-in defaults, which a build can replace by defining
    // the macros before this file is compiled.
    if (settings.clientID.empty()) settings.clientID = TORVEX_STANDIN_DEFAULT_CLIENT_ID;
    if (settings.audience.empty()) settings.audience = TORVEX_STANDIN_DEFAULT_AUDIENCE;
    if (settings.scopeID.empty()) settings.scopeID = TORVEX_STANDIN_DEFAULT_SCOPE_ID;
    // An EC signing key cannot make the default RS256 tokens.
    if (settings.keyType == KeyType::ECP256 && settings.knobs.idToken.alg == "RS256") {
        settings.knobs.idToken.alg = "ES256";
    }
    // Knobs are copied out before settings is moved into the state; in the reverse order the copy
    // would come from a moved-from object.
    state_->knobs = settings.knobs;
    state_->settings = std::move(settings);
}

Provider::~Provider() {
    stop();
}

Result Provider::start() {
    State& state = *state_;
    // A second start() is refused rather than reloading keys or listening twice.
    if (state.running) return {"already started"};
    std::string error;
    state.material = loadMaterial(state.settings.stateDir, state.settings.keyType, error);
    if (!state.material) return {error};
    // The key set is only created here, and emplace replaces any earlier one, so each start resets
    // signing to the material's first key and drops keys added before.
    state.keys.emplace(state.material->firstSigningKey);
    // Cleared so that pause() waits again after a stop and a later start.
    state.stopping = false;
    if (Result listening = listen(state); !listening.ok()) return listening;
    state.baseURL = std::string(state.settings.https ? "https" : "http") +
                    "://localhost:" + std::to_string(state.port);
    state.issuer = state.settings.issuer.empty() ? state.baseURL + "/" : state.settings.issuer;
    // Written back so settings() reports the issuer that tokens actually carry.
    state.settings.issuer = state.issuer;
    state.caFile = state.settings.caFile;
    // Marked running before the CA file is written, so that the stop() on failure tears down the
    // listener that has already started.
    state.running = true;
    if (state.settings.https) {
        if (Result written = writeCAFile(state); !written.ok()) {
            stop();
            return written;
        }
    }
    return {};
}

void Provider::stop() {
    State& state = *state_;
    // Returns at once when not running, so both the destructor and repeated calls do nothing.
    if (!state.running) return;
    {
        std::lock_guard lock(state.mutex);
        // stopping is set under the mutex before the notify, so a handler in pause() either sees
        // it or is woken. The server is then stopped, idle connections are ended and the listener
        // thread is joined before the server object is destroyed.
        state.stopping = true;
    }
    state.wake.notify_all();
    state.server->stop();
    endIdleConnections(state.port);
    state.listener.join();
    state.server.reset();
    // Only a folder made by writeCAFile is removed; a CA file path taken from settings is left on
    // disk and stays in caFile.
    if (!state.tempDir.empty()) {
        std::error_code ignored;
        fs::remove_all(state.tempDir, ignored);
        state.tempDir.clear();
        state.caFile.clear();
    }
    state.running = false;
}

// These accessors read without the mutex, relying on start() setting the fields before serving
// begins.
int Provider::port() const {
    return state_->port;
}
std::string Provider::baseURL() const {
    return state_->baseURL;
}
std::string Provider::issuer() const {
    return state_->issuer;
}
std::string Provider::caFile() const {
    return state_->caFile;
}
const Settings& Provider::settings() const {
    return state_->settings;
}

std::string Provider::caCertificatePEM() const {
    return state_->material ? crypto::certificatePEM(state_->material->authorityCert.get())
                            : std::string();
}

// Returns a copy under the lock, so the caller never reads knobs while a handler changes them.
Knobs Provider::knobs() const {
    std::lock_guard lock(state_->mutex);
    return state_->knobs;
}

void Provider::setKnobs(Knobs knobs) {
    std::lock_guard lock(state_->mutex);
    state_->knobs = std::move(knobs);
}

void Provider::script(const std::string& path, CannedAnswer answer) {
    std::lock_guard lock(state_->mutex);
    // Answers queue per path in order, and each request to that path takes the oldest one.
    state_->script[path].push_back(std::move(answer));
}

void Provider::clearScript() {
    std::lock_guard lock(state_->mutex);
    state_->script.clear();
}

std::size_t Provider::scriptLeft(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->script.find(path);
    // A path that was never scripted counts as zero left.
    return found == state_->script.end() ? 0 : found->second.size();
}

std::string Provider::addKey(KeyType type, const std::string& kid, KeyPublishing publishing) {
    std::lock_guard lock(state_->mutex);
    // Empty before the first start(), since no key set exists yet.
    if (!state_->keys) return {};
    return state_->keys->add(type, kid, publishing);
}

Result Provider::useSigningKey(const std::string& kid) {
    std::lock_guard lock(state_->mutex);
    if (!state_->keys || !state_->keys->use(kid)) return {"no key " + kid};
    return {};
}

Result Provider::setKeyPublishing(const std::string& kid, KeyPublishing publishing) {
    std::lock_guard lock(state_->mutex);
    if (!state_->keys || !state_->keys->setPublishing(kid, publishing)) return {"no key " + kid};
    return {};
}

std::string Provider::signingKid() const {
    std::lock_guard lock(state_->mutex);
    return state_->keys ? state_->keys->signer().kid : std::string();
}

std::string Provider::jwksJSON() const {
    std::lock_guard lock(state_->mutex);
    return state_->keys ? state_->keys->document().dump() : std::string();
}

std::string Provider::keyCertificatePEM(const std::string& kid) const {
    std::lock_guard lock(state_->mutex);
    const SigningKey* key = state_->keys ? state_->keys->find(kid) : nullptr;
    return key ? crypto::certificatePEM(key->cert.get()) : std::string();
}

std::string Provider::mintIDToken(const TokenKnobs& knobs) const {
    std::lock_guard lock(state_->mutex);
    return state_->keys ? mintID(*state_, knobs) : std::string();
}

std::string Provider::mintIDToken() const {
    return mintIDToken(knobs().idToken);
}

std::string Provider::issueRefreshToken(const std::string& scope) {
    std::lock_guard lock(state_->mutex);
    const Settings& settings = state_->settings;
    // With no scope given, the grant asks for offline_access plus the configured scope ID, e.g.
    // "openid profile email offline_access torvex:api" with the default.
    const std::string granted =
        scope.empty() ? "openid profile email offline_access " + settings.scopeID : scope;
    return state_->grants.issueRefreshToken(settings.clientID, {granted, settings.audience});
}

void Provider::revokeRefreshTokens() {
    std::lock_guard lock(state_->mutex);
    state_->grants.revokeRefreshTokens();
}

Result Provider::decideDevice(const std::string& userCode, bool approve) {
    std::lock_guard lock(state_->mutex);
    if (!state_->grants.decideDevice(userCode, approve)) return {"no pending " + userCode};
    return {};
}

std::vector<DeviceRequestInfo> Provider::deviceRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->grants.deviceRequests();
}

std::vector<LoggedRequest> Provider::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::vector<LoggedRequest> Provider::requestsTo(const std::string& path) const {
    std::vector<LoggedRequest> matching;
    // requests() copies the log under the mutex, and the filtering runs after on that temporary
    // copy, so entries can be moved out. Paths must match exactly.
    for (auto& entry : requests()) {
        if (entry.path == path) matching.push_back(std::move(entry));
    }
    return matching;
}

void Provider::clearRequests() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

std::uint64_t Provider::tcpConnections() const {
    // The counters are atomics, read without taking the mutex.
    return state_->accepted.load();
}
std::uint64_t Provider::tlsHandshakes() const {
    return state_->handshakes.load();
}

}  // namespace torvexauth::standin
