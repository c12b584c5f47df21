// The token endpoint: redeems an authorization code, a device code or a
// refresh token for tokens.
#include "endpoints.h"

#include <string>
#include <variant>

#include "http_messages.h"
#include "token_answer.h"

namespace torvexauth::standin {

namespace {

using State = Provider::State;

// Picks the redemption by grant_type and returns either a Grant or an OAuthError. Each branch
// checks its own required parameters before asking the grants.
Redeemed redeem(State& state, const Params& params) {
    const std::string grantType = param(params, "grant_type");
    const std::string clientID = param(params, "client_id");
    if (grantType == "authorization_code") {
        // PKCE is required: a code without a verifier is refused before any lookup.
        if (param(params, "code").empty() || param(params, "code_verifier").empty()) {
            return OAuthError{400, "invalid_request", "Missing code or code_verifier"};
        }
        return state.grants.redeemCode(
            param(params, "code"), clientID, param(params, "code_verifier"),
            param(params, "redirect_uri"), state.settings.codeLifetime, Clock::now());
    }
    if (grantType == "urn:ietf:params:oauth:grant-type:device_code") {
        if (param(params, "device_code").empty()) {
            return OAuthError{400, "invalid_request", "Missing required parameter: device_code"};
        }
        // Device polling also takes the code's lifetime and interval from the settings, and the
        // slow-down and auto-approve choices from the knobs.
        return state.grants.pollDevice(param(params, "device_code"), clientID,
                                       {state.settings.deviceCodeLifetime, state.settings.interval},
                                       state.knobs.checkSlowDown, state.knobs.autoApprove,
                                       Clock::now());
    }
    if (grantType == "refresh_token") {
        return state.grants.redeemRefreshToken(param(params, "refresh_token"), clientID);
    }
    // Any other grant type, e.g. "password", is refused as unsupported.
    return OAuthError{400, "unsupported_grant_type", "Unsupported grant type: " + grantType};
}

}  // namespace

// Cheap checks come first without the lock: a parseable body, a grant_type, and a client_id equal
// to the configured one, else 401. The mutex is then held through redemption, refresh minting and
// building the answer, as token_answer requires.
void handleToken(State& state, const httplib::Request& req, httplib::Response& res) {
    const auto params = bodyParams(req);
    if (!params) {
        sendError(res, {400, "invalid_request", "The body must be a form or a JSON object"});
        return;
    }
    if (param(*params, "grant_type").empty()) {
        sendError(res, {400, "invalid_request", "Missing required parameter: grant_type"});
        return;
    }
    if (param(*params, "client_id") != state.settings.clientID) {
        sendError(res, {401, "invalid_client", "Unknown client"});
        return;
    }
    std::lock_guard lock(state.mutex);
    const Redeemed outcome = redeem(state, *params);
    if (const auto* error = std::get_if<OAuthError>(&outcome)) {
        sendError(res, *error);
        return;
    }
    const Grant& grant = std::get<Grant>(outcome);
    std::string refreshToken;
    // A refresh keeps its refresh token unless rotation is on.
    if (param(*params, "grant_type") != "refresh_token" || state.knobs.rotateRefreshTokens) {
        // For a refresh without rotation, refreshToken stays empty, so the answer omits
        // refresh_token and its scope drops offline_access.
        refreshToken = maybeRefreshToken(state, grant);
    }
    res.set_header("Pragma", "no-cache");
    sendJSON(res, 200, tokenAnswer(state, grant, refreshToken));
}

}  // namespace torvexauth::standin
