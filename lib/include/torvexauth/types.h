// Plain records that mirror the identity provider's JSON answers and the
// verified claims of an ID token. Field order is the order of the JSON keys
// when a record is written out.
#pragma once

#include <cstdint>
#include <string>

namespace torvexauth {

// The token endpoint's answer; also the result of both interactive sign-in flows.
struct PKCEResponse {
    std::string AccessToken;       // "access_token"
    std::int64_t ExpiresIn = 0;    // "expires_in"
    std::string IDToken;           // "id_token"
    std::string Scope;             // "scope"
    std::string TokenType;         // "token_type"
    std::string RefreshToken;      // "refresh_token"
    std::string Error;             // "error"
    std::string ErrorDescription;  // "error_description"

    bool operator==(const PKCEResponse&) const = default;
};

// The token endpoint's answer to the refresh grant. It has no refresh-token
// field: a rotated refresh token is not taken up. ExpiresIn is text, so the
// provider's numeric value does not fit and is dropped.
struct RefreshResponse {
    std::string AccessToken;       // "access_token"
    std::string ExpiresIn;         // "expires_in"
    std::string IDToken;           // "id_token"
    std::string Scope;             // "scope"
    std::string TokenType;         // "token_type"
    std::string Error;             // "error"
    std::string ErrorDescription;  // "error_description"

    bool operator==(const RefreshResponse&) const = default;
};

// The device authorization endpoint's answer (RFC 8628, section 3.2).
struct DeviceCodeResponse {
    std::string DeviceCode;               // "device_code"
    std::string UserCode;                 // "user_code"
    std::string VerificationUri;          // "verification_uri"
    std::string VerificationUriComplete;  // "verification_uri_complete"
    std::int64_t ExpiresIn = 0;           // "expires_in"
    std::int64_t Internal = 0;            // "interval"

    bool operator==(const DeviceCodeResponse&) const = default;
};

// Claims taken from a verified ID token.
struct IDToken {
    std::string Email;            // "email"
    double Exp = 0;               // "exp", seconds since the epoch
    std::string Aud;              // "aud"
    bool Email_verified = false;  // "email_verified"
    double Iat = 0;               // "iat", seconds since the epoch
    std::string Iss;              // "iss"
    std::string Sub;              // "sub"
    std::string Name;             // "user" (from the claim "name")

    bool operator==(const IDToken&) const = default;
};

}  // namespace torvexauth
