// The credentials every test that needs some starts from: one record, and
// the same person's file as another tool might have left it, with the text
// that a refresh turns it into.
#pragma once

#include <string>

#include "test_namespace.h"
#include "torvexauth/store.h"

namespace torvexauth::test {

// A record with every member set; `accessToken` is both the stored token and
// the token answer's.
inline TorvexTokenFormat sampleRecord(const std::string& accessToken = "access-1") {
    return {
        .Updated = "2024-05-01T10:00:00+02:00",
        .Alias = "First Torvex api",
        .Email = "user@example.com",
        .RefreshToken = "refresh-1",
        .Token_hash = accessToken,
        .Scheme = "Bearer",
        .ApiEndpointUrl = {},
        .Token = IDToken{.Email = "user@example.com",
                         .Exp = 1714557600,
                         .Aud = "aud",
                         .Email_verified = true,
                         .Iat = 1714554000.5,
                         .Iss = "https://issuer/",
                         .Sub = "auth0|1",
                         .Name = "A & B"},
        .Pkce = PKCEResponse{.AccessToken = accessToken,
                             .ExpiresIn = 86400,
                             .IDToken = "h.p.s",
                             .Scope = "openid",
                             .TokenType = "Bearer",
                             .RefreshToken = "refresh-1",
                             .Error = {},
                             .ErrorDescription = {}},
    };
}

// Replaces every "{name}" in `text` with `value`.
inline std::string fill(std::string text, const std::string& name, const std::string& value) {
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
    return text;
}

// A file as another tool might have left it: compact, with members that the
// record does not know, at top level and inside "pkce_response". "{updated}"
// and "{rt}" (the refresh token) are filled in by the test.
inline const std::string kStoredFile =
    R"({"updated":"{updated}","alias":"First Torvex api","email":"pat.doe@example.com",)"
    R"("refresh_token":"{rt}","token":"old-access","auth_scheme":"Bearer",)"
    R"("endpoint":"https://api.torvex.test/v1","extra":{"a":1},)"
    R"("id_token":{"email":"pat.doe@example.com","exp":1714564800,"aud":"aud1",)"
    R"("email_verified":true,"iat":1714478400.5,"iss":"https://localhost:18443/","sub":"auth0|1",)"
    R"("user":"Pat & Doe"},"pkce_response":{"access_token":"old-access","expires_in":86400,)"
    R"("id_token":"old.id.token","scope":"openid offline_access","token_type":"Bearer",)"
    R"("refresh_token":"{rt}","error":"","error_description":"","unknown":"x"}})";

// The same record after a refresh, laid out as the store writes it; the test
// fills in "{access}" and "{id}" from the provider's answer too.
inline const std::string kRefreshedFile = R"({
    "updated": "{updated}",
    "alias": "First Torvex api",
    "email": "pat.doe@example.com",
    "refresh_token": "{rt}",
    "token": "old-access",
    "auth_scheme": "Bearer",
    "endpoint": "https://api.torvex.test/v1",
    "id_token": {
        "email": "pat.doe@example.com",
        "exp": 1714564800,
        "aud": "aud1",
        "email_verified": true,
        "iat": 1714478400.5,
        "iss": "https://localhost:18443/",
        "sub": "auth0|1",
        "user": "Pat \u0026 Doe"
    },
    "pkce_response": {
        "access_token": "{access}",
        "expires_in": 86400,
        "id_token": "{id}",
        "scope": "openid offline_access",
        "token_type": "Bearer",
        "refresh_token": "{rt}",
        "error": "",
        "error_description": ""
    }
})";

}  // namespace torvexauth::test
