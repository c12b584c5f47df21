/*
 * Turns a request's query or body into a flat name-to-value map and writes the provider's answers.
 * bodyParams picks its parser from the Content-Type prefix, and clientParams builds on it. When
 * clientParams returns nullopt it has already written the error answer, so callers only return.
 * Every JSON answer, OAuth errors included through sendError, passes through sendJSON and so
 * carries "Cache-Control: no-store".
 */
#include "http_messages.h"

#include "web.h"

namespace torvexauth::standin {

std::string param(const Params& params, const std::string& key) {
    auto found = params.find(key);
    return found == params.end() ? std::string() : found->second;
}

Params queryParams(const httplib::Request& req) {
    Params params;
    // req.params is a multimap, and emplace does nothing for a key already present, so the first
    // value wins: "?a=1&a=2" gives a=1.
    for (const auto& [key, value] : req.params) params.emplace(key, value);
    return params;
}

std::string queryOf(const httplib::Request& req) {
    const std::size_t mark = req.target.find('?');
    return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

std::optional<Params> bodyParams(const httplib::Request& req) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.starts_with("application/json")) {
        // Parsing without exceptions yields a discarded value for malformed text, which is_object
        // rejects, so broken JSON becomes nullopt instead of throwing.
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return std::nullopt;
        Params params;
        for (const auto& [key, value] : body.items()) {
            // Numbers, booleans and nested values are refused too: {"a":1} gives nullopt.
            if (!value.is_string()) return std::nullopt;
            params[key] = value.get<std::string>();
        }
        return params;
    }
    // Any other type, including a missing header read as empty, gives nullopt.
    if (type.starts_with("application/x-www-form-urlencoded")) return web::formDecode(req.body);
    return std::nullopt;
}

std::optional<Params> clientParams(const std::string& clientID, const httplib::Request& req,
                                   httplib::Response& res) {
    auto params = bodyParams(req);
    if (!params) {
        sendError(res, {400, "invalid_request", "The body must be a form or a JSON object"});
        return std::nullopt;
    }
    // An absent client_id reads as empty, so it fails here unless `clientID` itself is empty.
    if (param(*params, "client_id") != clientID) {
        sendError(res, {401, "invalid_client", "Unknown client"});
        return std::nullopt;
    }
    return params;
}

void sendJSON(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // The replace handler turns invalid UTF-8 into U+FFFD instead of letting dump throw; indent -1
    // gives compact output.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void sendError(httplib::Response& res, const OAuthError& error) {
    sendJSON(res, error.status, {{"error", error.error}, {"error_description", error.description}});
}

void sendHTML(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

void redirect(httplib::Response& res, const std::string& location) {
    res.status = 302;
    res.set_header("Location", location);
    res.set_content("Found. Redirecting to " + location, "text/plain; charset=utf-8");
}

}  // namespace torvexauth::standin
