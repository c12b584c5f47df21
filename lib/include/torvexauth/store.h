// The credentials record and the per-user credentials file that holds it.
// The product's other tools read that file, so its place, keys and layout are
// an interface: see the file-format notes in the README.
#pragma once

#include <optional>
#include <string>

#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth {

struct TorvexTokenFormat {
    std::string Updated;               // "updated", RFC 3339 with seconds
    std::string Alias;                 // "alias", omitted when empty
    std::string Email;                 // "email", always written
    std::string RefreshToken;          // "refresh_token", omitted when empty
    std::string Token_hash;            // "token": the access token in the clear
    std::string Scheme;                // "auth_scheme", omitted when empty
    std::string ApiEndpointUrl;        // "endpoint", omitted when empty
    std::optional<IDToken> Token;      // "id_token", omitted when absent
    std::optional<PKCEResponse> Pkce;  // "pkce_response", omitted when absent

    std::string GetEmail() const;  // the e-mail address of the signed-in user
    // The current access token: the token answer's "access_token" when it is
    // not empty (a refresh keeps it current), else "token".
    std::string GetToken() const;
    std::string GetUser() const;  // the user's display name, empty without claims

    bool operator==(const TorvexTokenFormat&) const = default;
};

// Path of the credentials file. Creates the configuration directory when it is
// missing and ends the process with status 1 when it cannot.
std::string getConfigFilename();

// Replaces the credentials file with `record`, under the writers' lock. When
// another writer holds the lock, nothing is written and no error is returned.
// A configuration folder, link or lock file that another user owns or may
// change is refused: nothing is written and the error names it and the fix.
Error writeConfig(const TorvexTokenFormat& record);

}  // namespace torvexauth
