// Reading a request's parameters and writing the provider's answers: JSON,
// OAuth errors, pages and redirects.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "grants.h"

namespace torvexauth::standin {

using Params = std::map<std::string, std::string>;

// The value of `key`, or empty when absent.
std::string param(const Params& params, const std::string& key);

// The query's parameters, first value of each. The server library has
// already decoded them.
Params queryParams(const httplib::Request& req);
// The text after "?" of the request target, as the server library decoded it.
std::string queryOf(const httplib::Request& req);

// Body parameters of a POST, from a JSON object or a form. A JSON member
// that is not a text makes the request invalid (nullopt).
std::optional<Params> bodyParams(const httplib::Request& req);
// The body parameters of a request that names the client `clientID`; nullopt
// when the body does not parse or names another client, after the error was
// sent.
std::optional<Params> clientParams(const std::string& clientID, const httplib::Request& req,
                                   httplib::Response& res);

void sendJSON(httplib::Response& res, int status, const nlohmann::json& body);
void sendError(httplib::Response& res, const OAuthError& error);
void sendHTML(httplib::Response& res, int status, const std::string& html);
void redirect(httplib::Response& res, const std::string& location);

}  // namespace torvexauth::standin
