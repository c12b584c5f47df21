#include "standin/provider.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "connections.h"
#include "grants.h"
#include "keys.h"
#include "tokens.h"
#include "web.h"
#include "zero_stream.h"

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

// A browser sign-in waiting for a person to press Approve or Deny.
struct PendingAuthorization {
    CodeRequest request;
    std::string state;  // the client's "state" parameter, echoed back
};

struct Provider::State {
    Settings settings;

    mutable std::mutex mutex;  // guards everything up to `log`
    std::condition_variable wake;
    bool stopping = false;
    Knobs knobs;
    std::optional<KeySet> keys;
    Grants grants;
    std::map<std::string, PendingAuthorization> pending;
    std::map<std::string, std::deque<CannedAnswer>> script;
    std::vector<LoggedRequest> log;

    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> handshakes{0};

    // Set by start() before serving begins, read-only while serving.
    std::shared_ptr<const TlsMaterial> material;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = 0;
    std::string base_url;
    std::string issuer;
    std::string ca_file;
    std::string temp_dir;
    bool running = false;
};

namespace {

using State = Provider::State;
using Params = std::map<std::string, std::string>;

std::string param(const Params& params, const std::string& key) {
    auto found = params.find(key);
    return found == params.end() ? std::string() : found->second;
}

// The query's parameters, first value of each. The server library has
// already decoded them.
Params query_params(const httplib::Request& req) {
    Params params;
    for (const auto& [key, value] : req.params) params.emplace(key, value);
    return params;
}

std::string query_of(const httplib::Request& req) {
    const std::size_t mark = req.target.find('?');
    return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

bool has_scope(const std::string& scope, const std::string& wanted) {
    std::size_t start = 0;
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

std::string without_scope(const std::string& scope, const std::string& unwanted) {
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

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void send_error(httplib::Response& res, const OAuthError& error) {
    send_json(res, error.status,
              {{"error", error.error}, {"error_description", error.description}});
}

void send_html(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

void redirect(httplib::Response& res, const std::string& location) {
    res.status = 302;
    res.set_header("Location", location);
    res.set_content("Found. Redirecting to " + location, "text/plain; charset=utf-8");
}

// Waits, unless the provider stops first; false when it stopped.
bool pause(State& state, std::chrono::milliseconds delay) {
    std::unique_lock lock(state.mutex);
    return !state.wake.wait_for(lock, delay, [&] { return state.stopping; });
}

// Body parameters of a POST, from a JSON object or a form. A JSON member
// that is not a text makes the request invalid (nullopt).
std::optional<Params> body_params(const httplib::Request& req) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.starts_with("application/json")) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return std::nullopt;
        Params params;
        for (const auto& [key, value] : body.items()) {
            if (!value.is_string()) return std::nullopt;
            params[key] = value.get<std::string>();
        }
        return params;
    }
    if (type.starts_with("application/x-www-form-urlencoded")) return web::form_decode(req.body);
    return std::nullopt;
}

// The body parameters of a request that names our client; nullopt when the
// body does not parse or names another client, after the error was sent.
std::optional<Params> client_params(const State& state, const httplib::Request& req,
                                    httplib::Response& res) {
    auto params = body_params(req);
    if (!params) {
        send_error(res, {400, "invalid_request", "The body must be a form or a JSON object"});
        return std::nullopt;
    }
    if (param(*params, "client_id") != state.settings.client_id) {
        send_error(res, {401, "invalid_client", "Unknown client"});
        return std::nullopt;
    }
    return params;
}

// --- Tokens (callers hold the mutex)

nlohmann::json id_claims(const State& state, const User& user) {
    return {{"iss", state.issuer},
            {"aud", state.settings.client_id},
            {"sub", user.sub},
            {"email", user.email},
            {"email_verified", user.email_verified},
            {"name", user.name},
            {"nickname", user.email.substr(0, user.email.find('@'))}};
}

std::string mint_id(State& state, const TokenKnobs& knobs) {
    const MintRequest request{id_claims(state, state.knobs.user), epoch_now(),
                              static_cast<double>(state.settings.token_lifetime.count())};
    return mint_token(request, knobs, *state.keys);
}

std::string mint_access(State& state, const Grant& grant) {
    nlohmann::json claims = {{"iss", state.issuer},
                             {"sub", state.knobs.user.sub},
                             {"aud", {grant.audience, state.issuer + "userinfo"}},
                             {"azp", state.settings.client_id},
                             {"scope", grant.scope}};
    TokenKnobs knobs;
    if (crypto::is_ec(state.keys->signer().key.get())) knobs.alg = "ES256";
    const MintRequest request{claims, epoch_now(),
                              static_cast<double>(state.settings.token_lifetime.count())};
    return mint_token(request, knobs, *state.keys);
}

// The token endpoint's success answer. `refresh_token` is the one to hand
// out, or empty for none.
nlohmann::json token_answer(State& state, const Grant& grant, const std::string& refresh_token) {
    nlohmann::json answer = {
        {"access_token", mint_access(state, grant)},
        {"id_token", mint_id(state, state.knobs.id_token)},
        {"scope",
         refresh_token.empty() ? without_scope(grant.scope, "offline_access") : grant.scope},
        {"expires_in", state.settings.token_lifetime.count()},
        {"token_type", "Bearer"}};
    if (!refresh_token.empty()) answer["refresh_token"] = refresh_token;
    return answer;
}

std::string maybe_refresh_token(State& state, const Grant& grant) {
    if (!state.knobs.grant_refresh_tokens || !has_scope(grant.scope, "offline_access")) return {};
    return state.grants.issue_refresh_token(state.settings.client_id, grant);
}

// --- Browser sign-in

std::optional<OAuthError> authorize_problem(const State& state, const Params& query) {
    if (param(query, "response_type") != "code") {
        return OAuthError{400, "unsupported_response_type",
                          "Unsupported response type: " + param(query, "response_type")};
    }
    if (param(query, "code_challenge_method") != "S256") {
        return OAuthError{400, "invalid_request", "code_challenge_method must be S256"};
    }
    if (!is_code_challenge(param(query, "code_challenge"))) {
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

void redirect_with_code(State& state, httplib::Response& res, const PendingAuthorization& sign_in) {
    std::string code;
    {
        std::lock_guard lock(state.mutex);
        code = state.grants.issue_code(sign_in.request, Clock::now());
    }
    web::Pairs pairs = {{"code", code}};
    if (!sign_in.state.empty()) pairs.emplace_back("state", sign_in.state);
    redirect(res, web::with_query(sign_in.request.redirect_uri, pairs));
}

void redirect_with_error(httplib::Response& res, const PendingAuthorization& sign_in,
                         const OAuthError& error) {
    web::Pairs pairs = {{"error", error.error}, {"error_description", error.description}};
    if (!sign_in.state.empty()) pairs.emplace_back("state", sign_in.state);
    redirect(res, web::with_query(sign_in.request.redirect_uri, pairs));
}

void handle_authorize(State& state, const httplib::Request& req, httplib::Response& res) {
    const Params query = query_params(req);
    const std::string client_id = param(query, "client_id");
    if (client_id != state.settings.client_id) {
        // Without a known client there is no trusted redirect URI to use.
        send_html(res, 400, web::error_page("invalid_request", "Unknown client: " + client_id));
        return;
    }
    PendingAuthorization sign_in;
    sign_in.request = {client_id,
                       param(query, "redirect_uri"),
                       param(query, "code_challenge"),
                       {param(query, "scope"), param(query, "audience")}};
    sign_in.state = param(query, "state");
    if (!web::is_loopback_redirect(sign_in.request.redirect_uri)) {
        send_html(
            res, 400,
            web::error_page("invalid_request", "The redirect_uri is not a loopback http URI: " +
                                                   sign_in.request.redirect_uri));
        return;
    }
    if (auto problem = authorize_problem(state, query)) {
        redirect_with_error(res, sign_in, *problem);
        return;
    }
    std::optional<std::chrono::milliseconds> auto_approve;
    std::string request_id;
    {
        std::lock_guard lock(state.mutex);
        auto_approve = state.knobs.auto_approve;
        if (!auto_approve) {
            request_id = crypto::random_token(16);
            state.pending[request_id] = sign_in;
        }
    }
    if (!auto_approve) {
        send_html(res, 200,
                  web::consent_page(request_id, client_id, sign_in.request.grant.scope,
                                    sign_in.request.grant.audience));
        return;
    }
    if (!pause(state, *auto_approve)) return;
    redirect_with_code(state, res, sign_in);
}

void handle_authorize_decision(State& state, const httplib::Request& req, httplib::Response& res) {
    const Params form = web::form_decode(req.body);
    std::optional<PendingAuthorization> sign_in;
    {
        std::lock_guard lock(state.mutex);
        auto found = state.pending.find(param(form, "request"));
        if (found != state.pending.end()) {
            sign_in = found->second;
            state.pending.erase(found);
        }
    }
    if (!sign_in) {
        send_html(res, 400, web::error_page("invalid_request", "Unknown or finished sign-in"));
        return;
    }
    if (param(form, "decision") == "approve") {
        redirect_with_code(state, res, *sign_in);
    } else {
        redirect_with_error(res, *sign_in,
                            {403, "access_denied", "User did not authorize the request"});
    }
}

// --- Device sign-in

void handle_device_code(State& state, const httplib::Request& req, httplib::Response& res) {
    const auto params = client_params(state, req, res);
    if (!params) return;
    const std::string audience = param(*params, "audience");
    if (!audience.empty() && audience != state.settings.audience) {
        send_error(res, {403, "access_denied", "Service not found: " + audience});
        return;
    }
    DeviceCodes codes;
    {
        std::lock_guard lock(state.mutex);
        codes = state.grants.start_device(state.settings.client_id,
                                          {param(*params, "scope"), audience}, Clock::now());
    }
    const std::string verification_uri = state.base_url + "/activate";
    send_json(res, 200,
              {{"device_code", codes.device_code},
               {"user_code", codes.user_code},
               {"verification_uri", verification_uri},
               {"verification_uri_complete",
                web::with_query(verification_uri, {{"user_code", codes.user_code}})},
               {"expires_in", state.settings.device_code_lifetime.count()},
               {"interval", state.settings.interval.count()}});
}

void handle_activate(State& state, const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") {
        const Params query = query_params(req);
        send_html(res, 200, web::activate_page(param(query, "user_code"), {}));
        return;
    }
    const Params form = web::form_decode(req.body);
    const bool approve = param(form, "decision") == "approve";
    bool known = false;
    {
        std::lock_guard lock(state.mutex);
        known = state.grants.decide_device(param(form, "user_code"), approve);
    }
    if (!known) {
        send_html(res, 400,
                  web::activate_page(param(form, "user_code"),
                                     "This code is unknown, expired or already used."));
        return;
    }
    send_html(res, 200,
              web::page(approve ? "Device approved" : "Device denied",
                        approve ? "<p>You can return to your device.</p>"
                                : "<p>The device was not given access.</p>"));
}

// --- Token endpoint

Redeemed redeem(State& state, const Params& params) {
    const std::string grant_type = param(params, "grant_type");
    const std::string client_id = param(params, "client_id");
    if (grant_type == "authorization_code") {
        if (param(params, "code").empty() || param(params, "code_verifier").empty()) {
            return OAuthError{400, "invalid_request", "Missing code or code_verifier"};
        }
        return state.grants.redeem_code(
            param(params, "code"), client_id, param(params, "code_verifier"),
            param(params, "redirect_uri"), state.settings.code_lifetime, Clock::now());
    }
    if (grant_type == "urn:ietf:params:oauth:grant-type:device_code") {
        if (param(params, "device_code").empty()) {
            return OAuthError{400, "invalid_request", "Missing required parameter: device_code"};
        }
        return state.grants.poll_device(
            param(params, "device_code"), client_id,
            {state.settings.device_code_lifetime, state.settings.interval},
            state.knobs.check_slow_down, state.knobs.auto_approve, Clock::now());
    }
    if (grant_type == "refresh_token") {
        return state.grants.redeem_refresh_token(param(params, "refresh_token"), client_id);
    }
    return OAuthError{400, "unsupported_grant_type", "Unsupported grant type: " + grant_type};
}

void handle_token(State& state, const httplib::Request& req, httplib::Response& res) {
    const auto params = body_params(req);
    if (!params) {
        send_error(res, {400, "invalid_request", "The body must be a form or a JSON object"});
        return;
    }
    if (param(*params, "grant_type").empty()) {
        send_error(res, {400, "invalid_request", "Missing required parameter: grant_type"});
        return;
    }
    if (param(*params, "client_id") != state.settings.client_id) {
        send_error(res, {401, "invalid_client", "Unknown client"});
        return;
    }
    std::lock_guard lock(state.mutex);
    const Redeemed outcome = redeem(state, *params);
    if (const auto* error = std::get_if<OAuthError>(&outcome)) {
        send_error(res, *error);
        return;
    }
    const Grant& grant = std::get<Grant>(outcome);
    std::string refresh_token;
    if (param(*params, "grant_type") != "refresh_token") {
        refresh_token = maybe_refresh_token(state, grant);
    } else if (state.knobs.rotate_refresh_tokens) {
        refresh_token = maybe_refresh_token(state, grant);
    }
    res.set_header("Pragma", "no-cache");
    send_json(res, 200, token_answer(state, grant, refresh_token));
}

// --- Revocation (RFC 7009)

void handle_revoke(State& state, const httplib::Request& req, httplib::Response& res) {
    const auto params = client_params(state, req, res);
    if (!params) return;
    if (param(*params, "token").empty()) {
        send_error(res, {400, "invalid_request", "Missing required parameter: token"});
        return;
    }
    std::lock_guard lock(state.mutex);
    if (const auto refusal = state.grants.revoke_refresh_token(param(*params, "token"),
                                                               param(*params, "client_id"))) {
        send_error(res, *refusal);
        return;
    }
    res.status = 200;  // section 2.2: an empty body
}

// --- Discovery

void handle_jwks(State& state, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    send_json(res, 200, state.keys->document());
}

void handle_openid_configuration(const State& state, httplib::Response& res) {
    const std::string& base = state.base_url;
    send_json(res, 200,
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

// --- Dispatch

void route(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    if (get && path == "/") {
        send_html(res, 200, web::page("Stand-in identity provider", "<p>Ready.</p>"));
    } else if (get && path == "/authorize") {
        handle_authorize(state, req, res);
    } else if (post && path == "/authorize/decision") {
        handle_authorize_decision(state, req, res);
    } else if (post && path == "/oauth/device/code") {
        handle_device_code(state, req, res);
    } else if ((get || post) && path == "/activate") {
        handle_activate(state, req, res);
    } else if (post && path == "/oauth/token") {
        handle_token(state, req, res);
    } else if (post && path == "/oauth/revoke") {
        handle_revoke(state, req, res);
    } else if (get && path == "/.well-known/jwks.json") {
        handle_jwks(state, res);
    } else if (get && path == "/.well-known/openid-configuration") {
        handle_openid_configuration(state, res);
    } else if (get && std::find(state.settings.site_paths.begin(), state.settings.site_paths.end(),
                                path) != state.settings.site_paths.end()) {
        send_html(res, 200, web::page("Stand-in site", "<p>" + web::html_escape(path) + "</p>"));
    } else {
        send_html(res, 404, web::page("Not found", "<p>" + web::html_escape(path) + "</p>"));
    }
}

LoggedRequest log_entry(const httplib::Request& req) {
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.query = query_of(req);
    for (const auto& [name, value] : req.headers) entry.headers.emplace_back(name, value);
    entry.body = req.body;
    entry.connection = ConnectionThreads::current_connection();
    entry.remote_addr = req.remote_addr;
    entry.remote_port = req.remote_port;
    entry.tls = req.ssl != nullptr;
    return entry;
}

std::optional<CannedAnswer> log_and_take_canned(State& state, const httplib::Request& req) {
    std::lock_guard lock(state.mutex);
    state.log.push_back(log_entry(req));
    auto found = state.script.find(req.path);
    if (found == state.script.end() || found->second.empty()) return std::nullopt;
    CannedAnswer answer = std::move(found->second.front());
    found->second.pop_front();
    return answer;
}

// The server library hands out the target decoded; a Location must not
// hold bare spaces.
std::string spaces_escaped(const std::string& target) {
    std::string out;
    for (char c : target) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

// A body of zero bytes written piece by piece (chunked), until it is
// complete, the client leaves or the provider stops.
void stream(State& state, const CannedAnswer& canned, httplib::Response& res) {
    constexpr std::uint64_t kPiece = 64 * 1024;
    res.status = canned.status;
    for (const auto& [name, value] : canned.headers) res.set_header(name, value);
    if (canned.gzip) res.set_header("Content-Encoding", "gzip");
    auto body = std::make_shared<ZeroStream>(canned.stream_bytes, canned.gzip);
    // A type the server library never compresses by itself.
    res.set_chunked_content_provider(
        "application/octet-stream", [&state, canned, body](size_t, httplib::DataSink& sink) {
            std::uint64_t budget = kPiece;
            if (canned.stop_after) budget = std::min(budget, *canned.stop_after - body->decoded());
            if (budget == 0) {
                if (!canned.close_at_stop) (void)pause(state, std::chrono::hours(24));
                return false;
            }
            if (body->decoded() > 0 && canned.piece_pause.count() > 0 &&
                !pause(state, canned.piece_pause)) {
                return false;
            }
            const std::string piece = body->next(budget);
            if (piece.empty()) {
                sink.done();
                return true;
            }
            // Ends as soon as the client leaves or the provider stops.
            return sink.write(piece.data(), piece.size()) &&
                   pause(state, std::chrono::milliseconds{0});
        });
}

// Returns true when the canned answer replaced the normal behaviour.
bool answer_canned(State& state, const CannedAnswer& canned, const httplib::Request& req,
                   httplib::Response& res) {
    if (canned.delay.count() > 0 && !pause(state, canned.delay)) return true;
    switch (canned.kind) {
        case CannedAnswer::Kind::Respond:
            res.status = canned.status;
            for (const auto& [name, value] : canned.headers) res.set_header(name, value);
            res.set_content(canned.body, canned.content_type);
            return true;
        case CannedAnswer::Kind::RedirectLoop:
            redirect(res, state.base_url + spaces_escaped(req.target));
            return true;
        case CannedAnswer::Kind::Close:
            close_connection(state.port, req.remote_port);
            return true;
        case CannedAnswer::Kind::Normal:
            return false;
        case CannedAnswer::Kind::Stream:
            stream(state, canned, res);
            return true;
    }
    return false;
}

void serve(State& state, const httplib::Request& req, httplib::Response& res) {
    const auto canned = log_and_take_canned(state, req);
    if (canned && answer_canned(state, *canned, req, res)) return;
    route(state, req, res);
}

// --- TLS handshake counting

int handshake_marker_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int state_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Counts each connection's first completed handshake once: with TLS 1.3 the
// "done" event can repeat after the server sends session tickets.
void on_tls_event(const SSL* ssl, int where, int /*ret*/) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    SSL* mutable_ssl = const_cast<SSL*>(ssl);
    if (SSL_get_ex_data(mutable_ssl, handshake_marker_index()) != nullptr) return;
    static int marker = 1;
    SSL_set_ex_data(mutable_ssl, handshake_marker_index(), &marker);
    auto* state = static_cast<State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), state_index()));
    if (state) ++state->handshakes;
}

std::unique_ptr<httplib::Server> make_server(State& state) {
    if (!state.settings.https) return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(state.material->server_cert.get(),
                                                       state.material->server_key.get());
    if (!server->is_valid()) return nullptr;
    SSL_CTX* ctx = server->ssl_context();
    SSL_CTX_set_ex_data(ctx, state_index(), &state);
    SSL_CTX_set_info_callback(ctx, on_tls_event);
    return server;
}

void configure(State& state, httplib::Server& server) {
    server.new_task_queue = [&state] { return new ConnectionThreads(state.accepted); };
    server.set_keep_alive_max_count(100);
    // Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, which would
    // let a second stand-in share a fixed port with a forgotten first one.
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Accepted connections inherit this: without it, a small answer
        // written in pieces waits for the client's delayed acknowledgement
        // (about 40 ms), which would swamp every timing taken against us.
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    auto handler = [&state](const httplib::Request& req, httplib::Response& res) {
        serve(state, req, res);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
}

Result write_ca_file(State& state) {
    if (state.ca_file.empty()) {
        std::string pattern = (fs::temp_directory_path() / "torvexauth-standin-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return {"cannot make a temporary folder"};
        state.temp_dir = pattern;
        state.ca_file = (fs::path(pattern) / "ca.pem").string();
    }
    std::ofstream out(state.ca_file, std::ios::binary | std::ios::trunc);
    if (!out || !(out << crypto::certificate_pem(state.material->authority_cert.get()))) {
        return {"cannot write the authority certificate to " + state.ca_file};
    }
    return {};
}

Result listen(State& state) {
    state.server = make_server(state);
    if (!state.server) return {"cannot set up TLS with the server certificate"};
    configure(state, *state.server);
    const std::string host = "127.0.0.1";
    if (state.settings.port == 0) {
        state.port = state.server->bind_to_any_port(host);
    } else if (state.server->bind_to_port(host, state.settings.port)) {
        state.port = state.settings.port;
    }
    if (state.port <= 0) {
        state.server.reset();
        return {"cannot listen on 127.0.0.1:" + std::to_string(state.settings.port)};
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    state.listener = std::thread([&state, ended] {
        state.server->listen_after_bind();
        ended->store(true);
    });
    // stop() only works on a running server, so wait until it runs.
    while (!state.server->is_running() && !ended->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended->load()) {
        state.listener.join();
        state.server.reset();
        return {"the server ended at once"};
    }
    return {};
}

}  // namespace

CannedAnswer CannedAnswer::respond(int status, std::string body, std::string content_type) {
    CannedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.content_type = std::move(content_type);
    return answer;
}

CannedAnswer CannedAnswer::json_error(int status, const std::string& error,
                                      const std::string& description) {
    return respond(status,
                   nlohmann::json{{"error", error}, {"error_description", description}}.dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

CannedAnswer CannedAnswer::redirect_loop() {
    CannedAnswer answer;
    answer.kind = Kind::RedirectLoop;
    return answer;
}

CannedAnswer CannedAnswer::close_connection() {
    CannedAnswer answer;
    answer.kind = Kind::Close;
    return answer;
}

CannedAnswer CannedAnswer::delayed(std::chrono::milliseconds delay) {
    CannedAnswer answer;
    answer.kind = Kind::Normal;
    answer.delay = delay;
    return answer;
}

CannedAnswer CannedAnswer::silent() {
    CannedAnswer answer = close_connection();
    answer.delay = std::chrono::hours(24);
    return answer;
}

CannedAnswer CannedAnswer::redirect(int status, const std::string& location) {
    return respond(status, "Redirecting to " + location, "text/plain")
        .with_header("Location", location);
}

CannedAnswer CannedAnswer::endless_body(int status, bool gzip) {
    CannedAnswer answer;
    answer.kind = Kind::Stream;
    answer.status = status;
    answer.gzip = gzip;
    return answer;
}

CannedAnswer CannedAnswer::gzip_bomb(int status, std::uint64_t decoded_bytes) {
    CannedAnswer answer = endless_body(status, true);
    answer.stream_bytes = decoded_bytes;
    return answer;
}

CannedAnswer CannedAnswer::stall_after(int status, std::uint64_t bytes) {
    CannedAnswer answer = endless_body(status);
    answer.stop_after = bytes;
    return answer;
}

CannedAnswer CannedAnswer::cut_after(int status, std::uint64_t bytes) {
    CannedAnswer answer = stall_after(status, bytes);
    answer.close_at_stop = true;
    return answer;
}

CannedAnswer CannedAnswer::with_header(const std::string& name, const std::string& value) && {
    headers.emplace_back(name, value);
    return std::move(*this);
}

std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return {};
}

Provider::Provider(Settings settings) : state_(std::make_unique<State>()) {
    if (settings.client_id.empty()) settings.client_id = TORVEX_STANDIN_DEFAULT_CLIENT_ID;
    if (settings.audience.empty()) settings.audience = TORVEX_STANDIN_DEFAULT_AUDIENCE;
    if (settings.scope_id.empty()) settings.scope_id = TORVEX_STANDIN_DEFAULT_SCOPE_ID;
    // An EC signing key cannot make the default RS256 tokens.
    if (settings.key_type == KeyType::EcP256 && settings.knobs.id_token.alg == "RS256") {
        settings.knobs.id_token.alg = "ES256";
    }
    state_->knobs = settings.knobs;
    state_->settings = std::move(settings);
}

Provider::~Provider() {
    stop();
}

Result Provider::start() {
    State& state = *state_;
    if (state.running) return {"already started"};
    std::string error;
    state.material = load_material(state.settings.state_dir, state.settings.key_type, error);
    if (!state.material) return {error};
    state.keys.emplace(state.material->first_signing_key);
    state.stopping = false;
    if (Result listening = listen(state); !listening.ok()) return listening;
    state.base_url = std::string(state.settings.https ? "https" : "http") +
                     "://localhost:" + std::to_string(state.port);
    state.issuer = state.settings.issuer.empty() ? state.base_url + "/" : state.settings.issuer;
    state.settings.issuer = state.issuer;
    state.ca_file = state.settings.ca_file;
    state.running = true;
    if (state.settings.https) {
        if (Result written = write_ca_file(state); !written.ok()) {
            stop();
            return written;
        }
    }
    return {};
}

void Provider::stop() {
    State& state = *state_;
    if (!state.running) return;
    {
        std::lock_guard lock(state.mutex);
        state.stopping = true;
    }
    state.wake.notify_all();
    state.server->stop();
    end_idle_connections(state.port);
    state.listener.join();
    state.server.reset();
    if (!state.temp_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(state.temp_dir, ignored);
        state.temp_dir.clear();
        state.ca_file.clear();
    }
    state.running = false;
}

int Provider::port() const {
    return state_->port;
}
std::string Provider::base_url() const {
    return state_->base_url;
}
std::string Provider::issuer() const {
    return state_->issuer;
}
std::string Provider::ca_file() const {
    return state_->ca_file;
}
const Settings& Provider::settings() const {
    return state_->settings;
}

std::string Provider::ca_certificate_pem() const {
    return state_->material ? crypto::certificate_pem(state_->material->authority_cert.get())
                            : std::string();
}

Knobs Provider::knobs() const {
    std::lock_guard lock(state_->mutex);
    return state_->knobs;
}

void Provider::set_knobs(Knobs knobs) {
    std::lock_guard lock(state_->mutex);
    state_->knobs = std::move(knobs);
}

void Provider::script(const std::string& path, CannedAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->script[path].push_back(std::move(answer));
}

void Provider::clear_script() {
    std::lock_guard lock(state_->mutex);
    state_->script.clear();
}

std::size_t Provider::script_left(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->script.find(path);
    return found == state_->script.end() ? 0 : found->second.size();
}

std::string Provider::add_key(KeyType type, const std::string& kid, KeyPublishing publishing) {
    std::lock_guard lock(state_->mutex);
    if (!state_->keys) return {};
    return state_->keys->add(type, kid, publishing);
}

Result Provider::use_signing_key(const std::string& kid) {
    std::lock_guard lock(state_->mutex);
    if (!state_->keys || !state_->keys->use(kid)) return {"no key " + kid};
    return {};
}

Result Provider::set_key_publishing(const std::string& kid, KeyPublishing publishing) {
    std::lock_guard lock(state_->mutex);
    if (!state_->keys || !state_->keys->set_publishing(kid, publishing)) return {"no key " + kid};
    return {};
}

std::string Provider::signing_kid() const {
    std::lock_guard lock(state_->mutex);
    return state_->keys ? state_->keys->signer().kid : std::string();
}

std::string Provider::jwks_json() const {
    std::lock_guard lock(state_->mutex);
    return state_->keys ? state_->keys->document().dump() : std::string();
}

std::string Provider::key_certificate_pem(const std::string& kid) const {
    std::lock_guard lock(state_->mutex);
    const SigningKey* key = state_->keys ? state_->keys->find(kid) : nullptr;
    return key ? crypto::certificate_pem(key->cert.get()) : std::string();
}

std::string Provider::mint_id_token(const TokenKnobs& knobs) const {
    std::lock_guard lock(state_->mutex);
    return state_->keys ? mint_id(*state_, knobs) : std::string();
}

std::string Provider::mint_id_token() const {
    return mint_id_token(knobs().id_token);
}

std::string Provider::issue_refresh_token(const std::string& scope) {
    std::lock_guard lock(state_->mutex);
    const Settings& settings = state_->settings;
    const std::string granted =
        scope.empty() ? "openid profile email offline_access " + settings.scope_id : scope;
    return state_->grants.issue_refresh_token(settings.client_id, {granted, settings.audience});
}

void Provider::revoke_refresh_tokens() {
    std::lock_guard lock(state_->mutex);
    state_->grants.revoke_refresh_tokens();
}

Result Provider::decide_device(const std::string& user_code, bool approve) {
    std::lock_guard lock(state_->mutex);
    if (!state_->grants.decide_device(user_code, approve)) return {"no pending " + user_code};
    return {};
}

std::vector<DeviceRequestInfo> Provider::device_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->grants.device_requests();
}

std::vector<LoggedRequest> Provider::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::vector<LoggedRequest> Provider::requests_to(const std::string& path) const {
    std::vector<LoggedRequest> matching;
    for (auto& entry : requests()) {
        if (entry.path == path) matching.push_back(std::move(entry));
    }
    return matching;
}

void Provider::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

std::uint64_t Provider::tcp_connections() const {
    return state_->accepted.load();
}
std::uint64_t Provider::tls_handshakes() const {
    return state_->handshakes.load();
}

}  // namespace torvexauth::standin
