/*
 * Builds the provider's sign-in URL and the POST requests for the code exchange, token refresh,
 * device-code flow and revocation. Every request comes from post(), which joins the provider base
 * URL and a path and sets one Content-Type header. JSON bodies are fixed templates whose values
 * pass through appendJSONStringContent; form bodies go through formEncode. The refresh,
 * device-code and revocation requests also ask the server to close the connection; the code
 * exchange and device-token requests do not.
 */
#include "http/provider_requests.h"

#include "core/json_text.h"
#include "http/form.h"
#include "torvexauth/pkce.h"

namespace torvexauth::internal {

namespace {

constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// The path is appended to the base URL exactly as given, with nothing added between them, and the
// body is moved into the request.
HTTPRequest post(const Settings& settings, std::string_view path, std::string_view type,
                 std::string body) {
    HTTPRequest request;
    request.method = "POST";
    request.url = settings.providerBaseURL + std::string(path);
    request.headers.emplace_back("Content-Type", std::string(type));
    request.body = std::move(body);
    return request;
}

// Appended after Content-Type, so the request sends both headers.
void closeAfterwards(HTTPRequest& request) {
    request.headers.emplace_back("Connection", "close");
}

// The body of the code exchange: the provider's template, each value the
// content of a JSON string, so a code holding a quotation mark cannot add
// members.
std::string codeExchangeBody(std::string_view code, std::string_view codeVerifier,
                             const Settings& settings) {
    std::string body = "{\n    \"grant_type\":\"authorization_code\",\n    \"client_id\": \"";
    appendJSONStringContent(body, settings.clientID);
    body += "\",\n    \"code_verifier\": \"";
    appendJSONStringContent(body, codeVerifier);
    body += "\",\n    \"code\": \"";
    appendJSONStringContent(body, code);
    body += "\",\n    \"redirect_uri\": \"";
    appendJSONStringContent(body, RedirectURI);
    body += "\"\n  }";
    return body;
}

}  // namespace

// The API identifier goes between the fixed scopes; with identifier "api" the text is "email
// openid profile user_metadata api offline_access".
std::string scopeText(const Settings& settings) {
    return "email openid profile user_metadata " + settings.scopeAPIIdentifier + " offline_access";
}

// The issuer is the base URL plus one slash: base "B" gives "B/".
std::string issuerOf(const Settings& settings) {
    return settings.providerBaseURL + "/";
}

// Unlike issuerOf, no slash is added here; the key-set path is appended as it stands.
std::string keySetURL(const Settings& settings) {
    return settings.providerBaseURL + std::string(kJWKSPath);
}

std::string authorizationURL(std::string_view codeChallenge, std::string_view audience,
                             const Settings& settings) {
    // The challenge is base64url-encoded here, so callers pass it unencoded; the method is always
    // S256.
    const std::string query = formEncode({
        {"audience", std::string(audience)},
        {"client_id", settings.clientID},
        {"code_challenge", base64URLEncode(codeChallenge)},
        {"code_challenge_method", "S256"},
        {"redirect_uri", std::string(RedirectURI)},
        {"response_type", "code"},
        {"scope", scopeText(settings)},
    });
    return settings.providerBaseURL + std::string(kAuthorizePath) + "?" + query;
}

// Same escaped-template scheme as the code exchange body, but the client ID is passed in, not read
// from the settings.
std::string refreshGrantBody(std::string_view clientID, std::string_view refreshToken) {
    std::string body = "{\n    \"grant_type\":\"refresh_token\",\n    \"client_id\": \"";
    appendJSONStringContent(body, clientID);
    body += "\",\n    \"refresh_token\": \"";
    appendJSONStringContent(body, refreshToken);
    body += "\"\n  }";
    return body;
}

HTTPRequest refreshGrantRequest(std::string_view refreshToken, const Settings& settings) {
    HTTPRequest request =
        post(settings, kTokenPath, kJSONType, refreshGrantBody(settings.clientID, refreshToken));
    closeAfterwards(request);
    return request;
}

HTTPRequest codeExchangeRequest(std::string_view code, std::string_view codeVerifier,
                                const Settings& settings) {
    return post(settings, kTokenPath, kJSONType, codeExchangeBody(code, codeVerifier, settings));
}

HTTPRequest deviceCodeRequest(std::string_view audience, const Settings& settings) {
    HTTPRequest request = post(settings, kDeviceCodePath, kFormType,
                               formEncode({{"client_id", settings.clientID},
                                           {"scope", scopeText(settings)},
                                           {"audience", std::string(audience)}}));
    closeAfterwards(request);
    return request;
}

HTTPRequest deviceTokenRequest(std::string_view deviceCode, const Settings& settings) {
    // The device code is form-encoded like the other values, so any reserved characters in it are
    // escaped.
    return post(settings, kTokenPath, kFormType,
                formEncode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                            {"device_code", std::string(deviceCode)},
                            {"client_id", settings.clientID}}));
}

// The refresh token goes in the form field "token", whereas the refresh grant puts it in a JSON
// "refresh_token" member.
HTTPRequest revocationRequest(std::string_view refreshToken, const Settings& settings) {
    HTTPRequest request =
        post(settings, kRevocationPath, kFormType,
             formEncode({{"client_id", settings.clientID}, {"token", std::string(refreshToken)}}));
    closeAfterwards(request);
    return request;
}

}  // namespace torvexauth::internal
