// Revocation of refresh tokens (RFC 7009).
#include "endpoints.h"

#include <string>

#include "http_messages.h"

namespace torvexauth::standin {

using State = Provider::State;

// clientParams writes its own error answer when it returns nothing. A missing token is refused
// before the mutex is taken, and a refusal from the grants is sent unchanged.
void handleRevoke(State& state, const httplib::Request& req, httplib::Response& res) {
    const auto params = clientParams(state.settings.clientID, req, res);
    if (!params) return;
    if (param(*params, "token").empty()) {
        sendError(res, {400, "invalid_request", "Missing required parameter: token"});
        return;
    }
    std::lock_guard lock(state.mutex);
    if (const auto refusal =
            state.grants.revokeRefreshToken(param(*params, "token"), param(*params, "client_id"))) {
        sendError(res, *refusal);
        return;
    }
    res.status = 200;  // section 2.2: an empty body
}

}  // namespace torvexauth::standin
