/*
 * Builds the token endpoint's answer from a redeemed grant. It mints an access token whose
 * algorithm follows the signing key, mints an ID token with the idToken knobs, and adds a refresh
 * token only when the knobs allow it and the scope holds offline_access. Callers hold the state
 * mutex, since these read the knobs and keys and change the grants.
 */
#include "token_answer.h"

#include "crypto.h"
#include "tokens.h"

namespace torvexauth::standin {

namespace {

using State = Provider::State;

// Exact word match on space-separated scopes: "openid offline_access" holds "offline_access" but
// not "offline", because the lengths differ.
bool hasScope(const std::string& scope, const std::string& wanted) {
    std::size_t start = 0;
    // The loop runs up to start equal to the size, so the last word is checked; start then moves
    // past the size and the loop ends.
    while (start <= scope.size()) {
        std::size_t end = scope.find(' ', start);
        if (end == std::string::npos) end = scope.size();
        if (scope.compare(start, end - start, wanted) == 0 && end - start == wanted.size()) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Drops the unwanted word and any empty words from repeated spaces, e.g. "openid  offline_access
// email" becomes "openid email".
std::string withoutScope(const std::string& scope, const std::string& unwanted) {
    std::string out;
    std::size_t start = 0;
    while (start <= scope.size()) {
        std::size_t end = scope.find(' ', start);
        if (end == std::string::npos) end = scope.size();
        const std::string word = scope.substr(start, end - start);
        if (!word.empty() && word != unwanted) out += (out.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out;
}

nlohmann::json idClaims(const State& state, const User& user) {
    return {{"iss", state.issuer},
            {"aud", state.settings.clientID},
            {"sub", user.sub},
            {"email", user.email},
            {"email_verified", user.emailVerified},
            {"name", user.name},
            {"nickname", user.email.substr(0, user.email.find('@'))}};
}

std::string mintAccess(State& state, const Grant& grant) {
    nlohmann::json claims = {{"iss", state.issuer},
                             {"sub", state.knobs.user.sub},
                             {"aud", {grant.audience, state.issuer + "userinfo"}},
                             {"azp", state.settings.clientID},
                             {"scope", grant.scope}};
    TokenKnobs knobs;
    // Access tokens use default token knobs apart from the algorithm, which becomes ES256 when the
    // current signer holds an EC key, so the idToken knobs never alter them.
    if (crypto::isEC(state.keys->signer().key.get())) knobs.alg = "ES256";
    const MintRequest request{claims, epochNow(),
                              static_cast<double>(state.settings.tokenLifetime.count())};
    return mintToken(request, knobs, *state.keys);
}

}  // namespace

std::string mintID(State& state, const TokenKnobs& knobs) {
    const MintRequest request{idClaims(state, state.knobs.user), epochNow(),
                              static_cast<double>(state.settings.tokenLifetime.count())};
    return mintToken(request, knobs, *state.keys);
}

nlohmann::json tokenAnswer(State& state, const Grant& grant, const std::string& refreshToken) {
    nlohmann::json answer = {
        {"access_token", mintAccess(state, grant)},
        {"id_token", mintID(state, state.knobs.idToken)},
        {"scope", refreshToken.empty() ? withoutScope(grant.scope, "offline_access") : grant.scope},
        {"expires_in", state.settings.tokenLifetime.count()},
        {"token_type", "Bearer"}};
    if (!refreshToken.empty()) answer["refresh_token"] = refreshToken;
    return answer;
}

std::string maybeRefreshToken(State& state, const Grant& grant) {
    // Returns empty without touching the grants when either the knob is off or the scope lacks
    // offline_access.
    if (!state.knobs.grantRefreshTokens || !hasScope(grant.scope, "offline_access")) return {};
    return state.grants.issueRefreshToken(state.settings.clientID, grant);
}

}  // namespace torvexauth::standin
