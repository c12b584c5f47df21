// The well-known documents: the published key set and the OpenID Connect
// discovery document.
#include "endpoints.h"

#include <string>

#include "http_messages.h"

namespace torvexauth::standin {

using State = Provider::State;

void handleJWKS(State& state, httplib::Response& res) {
    // The key set is read under state.mutex, the lock the handlers take around shared provider
    // state.
    std::lock_guard lock(state.mutex);
    sendJSON(res, 200, state.keys->document());
}

void handleOpenIDConfiguration(const State& state, httplib::Response& res) {
    const std::string& base = state.baseURL;
    // Every endpoint URL is built from baseURL, while the issuer is a separate field. The document
    // advertises only the code flow, S256 PKCE and RS256 ID tokens.
    sendJSON(res, 200,
             {{"issuer", state.issuer},
              {"authorization_endpoint", base + "/authorize"},
              {"token_endpoint", base + "/oauth/token"},
              {"device_authorization_endpoint", base + "/oauth/device/code"},
              {"revocation_endpoint", base + "/oauth/revoke"},
              {"jwks_uri", base + "/.well-known/jwks.json"},
              {"response_types_supported", {"code"}},
              {"code_challenge_methods_supported", {"S256"}},
              {"id_token_signing_alg_values_supported", {"RS256"}}});
}

}  // namespace torvexauth::standin
