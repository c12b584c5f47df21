// Device sign-in (RFC 8628): the device authorization request and the page
// where a person enters the user code.
#include "endpoints.h"

#include <string>

#include "http_messages.h"
#include "web.h"

namespace torvexauth::standin {

using State = Provider::State;

void handleDeviceCode(State& state, const httplib::Request& req, httplib::Response& res) {
    // When clientParams yields nothing, the handler returns at once and leaves res as clientParams
    // set it.
    const auto params = clientParams(state.settings.clientID, req, res);
    if (!params) return;
    const std::string audience = param(*params, "audience");
    // An empty audience is accepted; any other value than the configured one gets 403
    // access_denied naming it.
    if (!audience.empty() && audience != state.settings.audience) {
        sendError(res, {403, "access_denied", "Service not found: " + audience});
        return;
    }
    DeviceCodes codes;
    {
        // Grants does no locking of its own; all handlers take state.mutex around it.
        std::lock_guard lock(state.mutex);
        codes = state.grants.startDevice(state.settings.clientID,
                                         {param(*params, "scope"), audience}, Clock::now());
    }
    const std::string verificationURI = state.baseURL + "/activate";
    sendJSON(res, 200,
             {{"device_code", codes.deviceCode},
              {"user_code", codes.userCode},
              {"verification_uri", verificationURI},
              {"verification_uri_complete",
               web::withQuery(verificationURI, {{"user_code", codes.userCode}})},
              {"expires_in", state.settings.deviceCodeLifetime.count()},
              {"interval", state.settings.interval.count()}});
}

void handleActivate(State& state, const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") {
        const Params query = queryParams(req);
        // Any method but POST shows the form, prefilled from the query's user_code.
        sendHTML(res, 200, web::activatePage(param(query, "user_code"), {}));
        return;
    }
    const Params form = web::formDecode(req.body);
    // Any decision value other than "approve" counts as a denial.
    const bool approve = param(form, "decision") == "approve";
    bool known = false;
    {
        std::lock_guard lock(state.mutex);
        // decideDevice normalizes the code, so "bcdf ghjk" matches "BCDF-GHJK"; it finds only
        // pending requests.
        known = state.grants.decideDevice(param(form, "user_code"), approve);
    }
    if (!known) {
        // Unknown, expired or already decided codes redisplay the form with status 400.
        sendHTML(res, 400,
                 web::activatePage(param(form, "user_code"),
                                   "This code is unknown, expired or already used."));
        return;
    }
    sendHTML(res, 200,
             web::page(approve ? "Device approved" : "Device denied",
                       approve ? "<p>You can return to your device.</p>"
                               : "<p>The device was not given access.</p>"));
}

}  // namespace torvexauth::standin
