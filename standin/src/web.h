// Small web helpers: form encoding, redirect URIs and HTML pages.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace torvexauth::standin::web {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, space as "+".
std::string formEncode(const Pairs& pairs);
// Decodes a form body or query; a key given twice keeps its first value.
std::map<std::string, std::string> formDecode(const std::string& text);

// An http URI on localhost, 127.0.0.1 or [::1], as native apps must use for
// their redirects (RFC 8252 section 7.3), without a fragment.
bool isLoopbackRedirect(const std::string& uri);
// `uri` with `pairs` appended to its query.
std::string withQuery(const std::string& uri, const Pairs& pairs);

std::string htmlEscape(const std::string& text);

std::string page(const std::string& title, const std::string& bodyHTML);
std::string consentPage(const std::string& requestID, const std::string& clientID,
                        const std::string& scope, const std::string& audience);
std::string activatePage(const std::string& userCode, const std::string& message);
std::string errorPage(const std::string& error, const std::string& description);

}  // namespace torvexauth::standin::web
