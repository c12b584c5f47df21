// Interactive sign-in. RunPKCE takes one of two flows, chosen by the
// environment variable TORVEX_BROWSER:
//  - unset, empty or exactly "none": the device authorization grant (RFC 8628),
//    a verification address and a user code to enter on any device;
//  - anything else: the authorization-code grant with PKCE (RFC 7636, S256) in
//    a browser, with a one-shot callback server on
//    http://localhost:9092/oauth/callback.
#pragma once

#include <string>
#include <string_view>

#include "torvexauth/error.h"
#include "torvexauth/types.h"

namespace torvexauth {

// Signs the user in for `audience` and returns the provider's token answer.
//
// Browser flow: a provider error on the redirect, or a failed code exchange,
// comes back as an authorizationError beside a record whose "error" and
// "error_description" say what happened; so does a callback port that cannot
// be listened on. The wait for the redirect has no time limit.
//
// Device flow: returns only on success. Every failure writes one message to
// standard output and ends the process with status 1.
Result<PKCEResponse> RunPKCE(std::string_view audience);

// base64url (RFC 4648, section 5) without trailing "=". `input` is taken as
// octets.
std::string base64URLEncode(std::string_view input);

// The provider's authorization URL for a SHA-256 `codeChallenge` digest (the
// raw 32 octets) and `audience`.
std::string authorizationURL(std::string_view codeChallenge, std::string_view audience);

}  // namespace torvexauth
