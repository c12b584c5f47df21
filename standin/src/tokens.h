// Minting of signed JWTs (ID tokens and access tokens).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "keys.h"
#include "standin/provider.h"

namespace torvexauth::standin {

struct MintRequest {
    nlohmann::json claims;  // everything but the time claims
    double now = 0;         // seconds since 1970, read once by the caller
    double lifetime = 0;    // seconds, for the default "exp"
};

// Compact JWS; empty when signing failed.
std::string mintToken(const MintRequest& request, const TokenKnobs& knobs, KeySet& keys);

// Seconds since 1970 from the system clock, fraction included.
double epochNow();

}  // namespace torvexauth::standin
