// What the token endpoint hands out: the ID token, the access token and,
// when the grant allows one, a refresh token. Callers hold the mutex.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "grants.h"
#include "provider_state.h"

namespace torvexauth::standin {

// An ID token for the current user, minted with these knobs.
std::string mintID(Provider::State& state, const TokenKnobs& knobs);

// The token endpoint's success answer. `refreshToken` is the one to hand
// out, or empty for none.
nlohmann::json tokenAnswer(Provider::State& state, const Grant& grant,
                           const std::string& refreshToken);

// A new refresh token when the knobs grant them and the scope asks for
// "offline_access"; empty otherwise.
std::string maybeRefreshToken(Provider::State& state, const Grant& grant);

}  // namespace torvexauth::standin
