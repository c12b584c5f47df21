// Everything this program says to the provider, and the words it uses for
// the provider's failures, in one place: the endpoints, the request bodies
// and forms, the scope, and the messages the user sees. Each caller
// (refresh, code exchange, device flow, revocation, key set) sends what is
// built here through sendToProvider or fetch, and keeps only its own mapping
// from the classified outcome to these messages.
#pragma once

#include <string>
#include <string_view>

#include "core/settings_record.h"
#include "http/http.h"

namespace torvexauth::internal {

// Endpoints below the provider's base URL.
inline constexpr std::string_view kAuthorizePath = "/authorize";
inline constexpr std::string_view kTokenPath = "/oauth/token";
inline constexpr std::string_view kDeviceCodePath = "/oauth/device/code";
inline constexpr std::string_view kRevocationPath = "/oauth/revoke";
inline constexpr std::string_view kJWKSPath = "/.well-known/jwks.json";

// The redirect URI of the browser sign-in. The code exchange must send the
// very text that the authorization request carried.
inline constexpr std::string_view RedirectURI = "http://localhost:9092/oauth/callback";

// The scopes every sign-in asks for, the product API's among them.
std::string scopeText(const Settings& settings);

// The "iss" of the provider's ID tokens: the base URL with a trailing "/".
std::string issuerOf(const Settings& settings);

// Where the provider publishes its signing keys.
std::string keySetURL(const Settings& settings);

// The authorization URL of the browser sign-in for a SHA-256 `codeChallenge`
// digest (the raw 32 octets) and `audience`.
std::string authorizationURL(std::string_view codeChallenge, std::string_view audience,
                             const Settings& settings);

// The refresh grant (JSON, connection not kept).
HTTPRequest refreshGrantRequest(std::string_view refreshToken, const Settings& settings);

// The JSON body of the refresh grant: a fixed template holding the client id
// and the refresh token as the contents of JSON strings.
std::string refreshGrantBody(std::string_view clientID, std::string_view refreshToken);

// The authorization code exchange of the browser sign-in (JSON).
HTTPRequest codeExchangeRequest(std::string_view code, std::string_view codeVerifier,
                                const Settings& settings);

// The device authorization request (form, connection not kept: the polls
// may go through another client).
HTTPRequest deviceCodeRequest(std::string_view audience, const Settings& settings);

// One poll of the device flow's token request (form).
HTTPRequest deviceTokenRequest(std::string_view deviceCode, const Settings& settings);

// The revocation of a refresh token (RFC 7009, section 2.1: form encoding; a
// public client names itself; connection not kept).
HTTPRequest revocationRequest(std::string_view refreshToken, const Settings& settings);

// Messages. The refresh annotates an error (the logger adds the line feed),
// the code exchange fills an error description, and the device flow prints
// its text as the last thing before the process ends; so the same sentence
// ends three ways on purpose.
inline constexpr std::string_view kUnparseableRefresh =
    "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later";
inline constexpr std::string_view kUnparseableExchange =
    "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later.";
inline constexpr std::string_view kUnparseableDevice =
    "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again "
    "later.\n";
static_assert(kUnparseableExchange.substr(0, kUnparseableRefresh.size()) == kUnparseableRefresh);
static_assert(kUnparseableDevice.substr(0, kUnparseableExchange.size()) == kUnparseableExchange);

// Nothing answered a POST. The refresh says no more; the code exchange
// appends ". Error: " and the transport's text.
inline constexpr std::string_view kNoPOSTAnswer = "Unable to perform POST request to Auth0";
inline constexpr std::string_view kNoPOSTAnswerDetail = ". Error: ";
// The same for the device flow, followed by the transport's text and ".\n".
inline constexpr std::string_view kNoDevicePOSTAnswer =
    "Unable to construct POST request for Auth0 device: ";
// The device flow's answer that broke off, followed by the transport's text
// and a blank line.
inline constexpr std::string_view kDeviceAnswerUnreadable = "Auth0 request failed, error: ";
// A device flow answer that is not the JSON expected, followed by the
// decoder's text, a line feed and the body.
inline constexpr std::string_view kDeviceAnswerUndecodable = "Error unmarshalling data, error: ";
// A device code answer without a field the flow needs, followed by the
// field's name and "\".\n".
inline constexpr std::string_view kDeviceCodeFieldMissing =
    "The device code answer from Auth0 has no \"";
// Poll answers that end the device flow; the first, third and fourth are
// followed by the provider's description and a line feed.
inline constexpr std::string_view kAccessDenied = "Access denied: ";
inline constexpr std::string_view kTokenExpired = "Token expired, please reinitiate the flow\n";
inline constexpr std::string_view kInvalidGrant = "Invalid grant: ";
inline constexpr std::string_view kUnknownPollError = "Unknown Error: ";
// The "error" of a sign-in that failed without one from the provider.
inline constexpr std::string_view kUnknownError = "unknown error";
// Revocation failures, followed by the transport's text or by the status and
// the provider's "error" and "error_description".
inline constexpr std::string_view kRevocationUnreached = "the provider could not be reached: ";
inline constexpr std::string_view kRevocationCutShort = "the provider's answer was cut short: ";
inline constexpr std::string_view kRevocationRefused = "the provider refused with status ";

}  // namespace torvexauth::internal
