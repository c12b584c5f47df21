// Browser sign-in: the authorization request, the consent page and the
// redirect back to the client with a code or an error.
#include "endpoints.h"

#include <chrono>
#include <optional>
#include <string>

#include "crypto.h"
#include "http_messages.h"
#include "web.h"

namespace torvexauth::standin {

namespace {

using State = Provider::State;

// Runs the checks in a fixed order and returns the first failure, so a bad response_type is
// reported even when other parameters are also missing. An audience other than the configured one
// gets 403 access_denied rather than 400. It returns nullopt only when every check passes.
std::optional<OAuthError> authorizeProblem(const State& state, const Params& query) {
    if (param(query, "response_type") != "code") {
        return OAuthError{400, "unsupported_response_type",
                          "Unsupported response type: " + param(query, "response_type")};
    }
    if (param(query, "code_challenge_method") != "S256") {
        return OAuthError{400, "invalid_request", "code_challenge_method must be S256"};
    }
    if (!isCodeChallenge(param(query, "code_challenge"))) {
        return OAuthError{400, "invalid_request", "code_challenge must be 43 base64url characters"};
    }
    if (param(query, "scope").empty()) {
        return OAuthError{400, "invalid_request", "Missing required parameter: scope"};
    }
    const std::string audience = param(query, "audience");
    if (audience.empty()) {
        return OAuthError{400, "invalid_request", "Missing required parameter: audience"};
    }
    if (audience != state.settings.audience) {
        return OAuthError{403, "access_denied", "Service not found: " + audience};
    }
    return std::nullopt;
}

// The code is issued under state.mutex because the grants are shared with other request threads.
// The code is tied to the whole request: client, redirect URI, challenge, scope and audience.
void redirectWithCode(State& state, httplib::Response& res, const PendingAuthorization& signIn) {
    std::string code;
    {
        std::lock_guard lock(state.mutex);
        code = state.grants.issueCode(signIn.request, Clock::now());
    }
    web::Pairs pairs = {{"code", code}};
    // "state" is sent back only when the request carried a non-empty one; the error redirect
    // follows the same rule.
    if (!signIn.state.empty()) pairs.emplace_back("state", signIn.state);
    redirect(res, web::withQuery(signIn.request.redirectURI, pairs));
}

// Failures found after the redirect URI has been accepted go back to the client as OAuth error
// parameters, not as an HTML page.
void redirectWithError(httplib::Response& res, const PendingAuthorization& signIn,
                       const OAuthError& error) {
    web::Pairs pairs = {{"error", error.error}, {"error_description", error.description}};
    if (!signIn.state.empty()) pairs.emplace_back("state", signIn.state);
    redirect(res, web::withQuery(signIn.request.redirectURI, pairs));
}

}  // namespace

void handleAuthorize(State& state, const httplib::Request& req, httplib::Response& res) {
    const Params query = queryParams(req);
    const std::string clientID = param(query, "client_id");
    if (clientID != state.settings.clientID) {
        // Without a known client there is no trusted redirect URI to use.
        sendHTML(res, 400, web::errorPage("invalid_request", "Unknown client: " + clientID));
        return;
    }
    PendingAuthorization signIn;
    signIn.request = {clientID,
                      param(query, "redirect_uri"),
                      param(query, "code_challenge"),
                      {param(query, "scope"), param(query, "audience")}};
    signIn.state = param(query, "state");
    // The redirect URI is checked before authorizeProblem because every later problem is reported
    // by redirecting to it. A non-loopback URI therefore gets an HTML error page instead.
    if (!web::isLoopbackRedirect(signIn.request.redirectURI)) {
        sendHTML(res, 400,
                 web::errorPage("invalid_request", "The redirect_uri is not a loopback http URI: " +
                                                       signIn.request.redirectURI));
        return;
    }
    if (auto problem = authorizeProblem(state, query)) {
        redirectWithError(res, signIn, *problem);
        return;
    }
    std::optional<std::chrono::milliseconds> autoApprove;
    std::string requestID;
    {
        // The knob is read and the pending entry is stored under one lock, so a concurrent
        // setKnobs cannot split the two. The random request ID links the consent page's form to
        // this entry.
        std::lock_guard lock(state.mutex);
        autoApprove = state.knobs.autoApprove;
        if (!autoApprove) {
            requestID = crypto::randomToken(16);
            state.pending[requestID] = signIn;
        }
    }
    if (!autoApprove) {
        sendHTML(res, 200,
                 web::consentPage(requestID, clientID, signIn.request.grant.scope,
                                  signIn.request.grant.audience));
        return;
    }
    // If pause reports false, the handler returns without touching the response and no code is
    // issued.
    if (!pause(state, *autoApprove)) return;
    redirectWithCode(state, res, signIn);
}

void handleAuthorizeDecision(State& state, const httplib::Request& req, httplib::Response& res) {
    const Params form = web::formDecode(req.body);
    std::optional<PendingAuthorization> signIn;
    {
        std::lock_guard lock(state.mutex);
        // The entry is erased as soon as it is found, so each sign-in can be decided only once. A
        // repeated or unknown request ID gets the 400 page.
        auto found = state.pending.find(param(form, "request"));
        if (found != state.pending.end()) {
            signIn = found->second;
            state.pending.erase(found);
        }
    }
    if (!signIn) {
        sendHTML(res, 400, web::errorPage("invalid_request", "Unknown or finished sign-in"));
        return;
    }
    // Any decision other than "approve", including a missing one, is treated as a denial.
    if (param(form, "decision") == "approve") {
        redirectWithCode(state, res, *signIn);
    } else {
        redirectWithError(res, *signIn,
                          {403, "access_denied", "User did not authorize the request"});
    }
}

}  // namespace torvexauth::standin
