// The provider's endpoints, one handler each. The router picks the handler by
// method and path after the request was logged and no canned answer took it.
#pragma once

#include <httplib.h>

#include "provider_state.h"

namespace torvexauth::standin {

// Browser sign-in: GET /authorize, and the person's choice on its page.
void handleAuthorize(Provider::State& state, const httplib::Request& req, httplib::Response& res);
void handleAuthorizeDecision(Provider::State& state, const httplib::Request& req,
                             httplib::Response& res);

// Device sign-in (RFC 8628): POST /oauth/device/code, and the activation page.
void handleDeviceCode(Provider::State& state, const httplib::Request& req, httplib::Response& res);
void handleActivate(Provider::State& state, const httplib::Request& req, httplib::Response& res);

// POST /oauth/token: authorization code, device code and refresh grants.
void handleToken(Provider::State& state, const httplib::Request& req, httplib::Response& res);

// POST /oauth/revoke (RFC 7009).
void handleRevoke(Provider::State& state, const httplib::Request& req, httplib::Response& res);

// The well-known documents: the key set and the discovery document.
void handleJWKS(Provider::State& state, httplib::Response& res);
void handleOpenIDConfiguration(const Provider::State& state, httplib::Response& res);

}  // namespace torvexauth::standin
