/*
 * Sends each accepted request through one path: it is logged and may take a scripted canned answer
 * under the mutex, and otherwise route() picks a handler by method and exact path. Site paths from
 * the settings get a plain page, and anything else gets a 404 page.
 */
#include "router.h"

#include <algorithm>
#include <optional>
#include <string>

#include "canned_answers.h"
#include "endpoints.h"
#include "http_messages.h"
#include "request_log.h"
#include "web.h"

namespace torvexauth::standin {

namespace {

using State = Provider::State;

void route(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    // HEAD is routed like GET, so every GET endpoint also answers HEAD.
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    if (get && path == "/") {
        sendHTML(res, 200, web::page("Stand-in identity provider", "<p>Ready.</p>"));
    } else if (get && path == "/authorize") {
        handleAuthorize(state, req, res);
    } else if (post && path == "/authorize/decision") {
        handleAuthorizeDecision(state, req, res);
    } else if (post && path == "/oauth/device/code") {
        handleDeviceCode(state, req, res);
    } else if ((get || post) && path == "/activate") {
        handleActivate(state, req, res);
    } else if (post && path == "/oauth/token") {
        handleToken(state, req, res);
    } else if (post && path == "/oauth/revoke") {
        handleRevoke(state, req, res);
    } else if (get && path == "/.well-known/jwks.json") {
        handleJWKS(state, res);
    } else if (get && path == "/.well-known/openid-configuration") {
        handleOpenIDConfiguration(state, res);
    } else if (get && std::find(state.settings.sitePaths.begin(), state.settings.sitePaths.end(),
                                path) != state.settings.sitePaths.end()) {
        sendHTML(res, 200, web::page("Stand-in site", "<p>" + web::htmlEscape(path) + "</p>"));
    } else {
        // The path is HTML-escaped before it is echoed into the page.
        sendHTML(res, 404, web::page("Not found", "<p>" + web::htmlEscape(path) + "</p>"));
    }
}

// Logging and taking the answer happen under one lock, so each request consumes at most one canned
// answer, in queue order. The request is logged even when a canned answer replies to it.
std::optional<CannedAnswer> logAndTakeCanned(State& state, const httplib::Request& req) {
    std::lock_guard lock(state.mutex);
    state.log.push_back(logEntry(req));
    auto found = state.script.find(req.path);
    if (found == state.script.end() || found->second.empty()) return std::nullopt;
    CannedAnswer answer = std::move(found->second.front());
    found->second.pop_front();
    return answer;
}

}  // namespace

void serve(State& state, const httplib::Request& req, httplib::Response& res) {
    const auto canned = logAndTakeCanned(state, req);
    // When answerCanned declines, normal routing answers instead, but the canned answer has
    // already been removed from its queue.
    if (canned && answerCanned(state, *canned, req, res)) return;
    route(state, req, res);
}

}  // namespace torvexauth::standin
